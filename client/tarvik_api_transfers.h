// Helpers of TTarvik's downloads and uploads (tarvik_api_download.cpp, tarvik_api_upload.cpp,
// tarvik_api_upload_transfer.cpp) that need no client object.
#pragma once

#include "platform/http_session.h"

#include <cstdint>
#include <string>
#include <string_view>

// Whether Body is the service's answer document (a "response" root with a "status") that
// reports a failure of Function, read as every answer is: the first root element counts.
// Anything else, including a document that does not parse, is not an answer.
bool IsFailureAnswer(std::string_view Body, const std::string& Function);

// The Content-Length header as a number; 0 when it is missing, longer than 1023 bytes or
// not a whole number.
std::int64_t GetContentLength(const platform::http::Request& Request);

// Files up to this size are written whole at once: no room is reserved for them first,
// and no reading order is announced.
inline constexpr std::int64_t kPreallocateAbove = 64 * 1024;

// Reserves Size bytes for the open file fd without changing its length, so that parts can
// write at their offsets and the disk runs full before the transfer, not in its middle;
// where the file system cannot reserve, the file is extended (sparse) to Size instead.
// True when either way succeeded. The caller trims the file to what it really wrote.
bool PreallocateFile(int fd, std::int64_t Size);

// Milliseconds of a monotonic clock for the byte-rate limit. Waits that the session clock
// (TTarvikClock::PauseLength) shortens count as passed, so tests that skip pauses still
// see the limit's time go by.
std::int64_t TransferTickCount();
// Adds Milliseconds that a shortened wait skipped.
void AddSkippedTransferTime(std::int64_t Milliseconds);

// "bytes first-last/total" of a Content-Range header; total -1 for "*". False when the
// text is anything else.
bool ParseContentRange(std::string_view Text, std::int64_t& First, std::int64_t& Last,
                       std::int64_t& Total);

// A file name for the filename parameter of Content-Disposition: a quotation mark, CR and
// LF become %22, %0D and %0A, as browsers send them, so no name can end the parameter,
// the header or the part early.
std::string EscapeFormFileName(std::string_view Name);
// The part head of the uploader's multipart body: boundary line and Content-Disposition
// of the form field "file_1" with the (escaped) file name, then the blank line.
std::string MultipartPrefix(const std::string& Boundary, const std::string& FileName);
// CR LF, the closing boundary line.
std::string MultipartSuffix(const std::string& Boundary);

// The system's message of an errno value.
std::string SystemErrorText(int Error);

// A decimal text of a non-negative 64-bit number, or -1.
std::int64_t ParseByteCount(std::string_view Text);
