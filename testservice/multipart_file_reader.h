// Reading a multipart/form-data body that carries one file, as it streams in.
//
// The body must be exactly what the client sends: "--" boundary CR LF, the one header line
// `Content-Disposition: form-data; name="file_1"; filename="NAME"` (NAME without '"', CR
// or LF, which the client writes as %22, %0D and %0A), CR LF CR LF, the file bytes, and
// CR LF "--" boundary "--" CR LF. The file bytes are handed
// on as they arrive, except for a tail as long as the closing delimiter, which is held
// back until the end shows whether it is data or the delimiter. Bytes after a cut are
// therefore never passed on as file data when they might be the delimiter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace testservice {

// The boundary parameter of a "multipart/form-data; boundary=..." Content-Type (quotes
// removed), or nullopt when the type is another or the boundary is missing or invalid.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartFileReader {
 public:
  using Sink = std::function<bool(const char* data, size_t size)>;

  MultipartFileReader(std::string boundary, Sink on_file_data);

  // Feeds the next body bytes. False on a framing error (error() says which) or when the
  // sink refuses data; nothing more is accepted then.
  bool feed(const char* data, size_t size);
  // The body ended: true when the closing delimiter came last (the held tail that is
  // data goes to the sink first).
  bool finish();

  const std::string& error() const { return error_; }
  // From the part's Content-Disposition: the field name and the file name (quoted-string
  // escapes and the form encoding of '"', CR and LF undone).
  const std::string& field_name() const { return field_name_; }
  const std::string& file_name() const { return file_name_; }
  bool has_file_name() const { return has_file_name_; }
  const std::string& part_headers() const { return part_headers_; }
  uint64_t file_bytes() const { return file_bytes_; }

 private:
  bool fail(std::string why);
  bool parse_part_headers();
  bool emit(const char* data, size_t size);

  std::string boundary_;
  Sink sink_;
  enum class State { Head, Data, Failed, Done } state_ = State::Head;
  std::string head_;  // bytes up to the end of the part's headers
  std::string tail_;  // held-back bytes that may be the closing delimiter
  std::string closing_;  // CR LF "--" boundary "--" CR LF
  std::string error_, field_name_, file_name_, part_headers_;
  bool has_file_name_ = false;
  uint64_t file_bytes_ = 0;
};

}  // namespace testservice
