// Messages between the drive program and the upload program: the string-sequence stream
// that carries their copy-data payloads (and the upload program's saved queue), the
// payloads themselves, the window classes and message names, the drive notification
// and the process names that decide how the drive hands a closed file over.
//
// String-sequence stream: strings one after the other, each one tagged value, with no
// count and no terminator. With u = the string's UTF-8 bytes and n = its length in UTF-16
// code units:
//   tag 0x14  when len(u) < 2n and u holds a byte >= 0x80: 32-bit LE len(u), then u
//   tag 0x0C  when len(u) < 2n, u all ASCII and len(u) > 255: 32-bit LE len(u), then u
//   tag 0x06  when len(u) < 2n, u all ASCII and len(u) <= 255: one byte len(u), then u
//   tag 0x12  otherwise (the empty string too): 32-bit LE n, then 2n bytes of UTF-16LE
// So "" is 12 00 00 00 00 and "ab" is 06 02 61 62. A list (only the saved queue writes
// one) is the byte 0x01, its values, and the byte 0x00. A reader accepts exactly these
// four tags; 0x06 and 0x0C are read as Windows-1252 (the writer puts only ASCII there).
// A text that is not UTF-8 (a Linux file name may hold any bytes) goes as 0x12, each byte
// outside a UTF-8 sequence as the unpaired surrogate U+DC00 + byte, and reads back byte
// for byte: a path never arrives as another one.
//
// Copy-data conventions (platform/messages.h): dw_data is the registered message that
// names the kind, wparam the sender's window, the bytes the payload:
//   "Velmo.FileMessage"           drive -> "TVelmoDriveUploadsForm": upload request, 5 strings
//   "Velmo.FileMessage.NoWindow"  the same while the drive keeps the upload window hidden
//   "Velmo.FileMessage"           upload window -> "TVelmoDriveSettingsForm": upload
//                                 report, 7 strings
//   "Velmo.FileMessage.Withdraw"  drive -> upload window: a request's local path; answers
//                                 1 when nothing of it is queued any more, 2 while its upload
//                                 runs (ask again after its report)
//   "Velmo.UploaderClosedMessage" upload window -> drive: the user closed the upload program
//   "Velmo.NotifyMessage"         either program -> drive: kind ordinal as decimal text, text
//   "Velmo.FileEditMessage"       -> drive: file id, online tool name
//   "TarvikNotify"                client library in the upload program -> drive: plain
//                                 UTF-16LE text without terminator (qxutils.h SendCopyData)
// Receivers answer 1 for a message they took. Only windows of our own user's programs
// can reach these windows (the message layer refuses other users).
#pragma once

#include "client/tarvik_api_records.h"
#include "platform/messages.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// ---- Names ---------------------------------------------------------------------------------

// The name a server name is shown under on a drive: a backslash and a slash, which cannot
// be in a name there, as their look-alikes U+FF3C and U+FF0F. The item keeps its own
// name on the server: moves keep names, and the upload program sends a save of a file
// whose drive path shows such a name to the item by its id, never by the shown name.
std::string ShownItemName(std::string Name);
// Whether a name on the drive holds one of those look-alikes (it may stand for a server
// name with a backslash or a slash).
bool HasLookAlikeSeparator(std::string_view Name);


inline constexpr const char* kUploadsFormClass = "TVelmoDriveUploadsForm";
inline constexpr const char* kDriveSettingsFormClass = "TVelmoDriveSettingsForm";

inline constexpr const char* kFileMessageName = "Velmo.FileMessage";
inline constexpr const char* kFileMessageNoWindowName = "Velmo.FileMessage.NoWindow";
inline constexpr const char* kNotifyMessageName = "Velmo.NotifyMessage";
inline constexpr const char* kFileEditMessageName = "Velmo.FileEditMessage";
inline constexpr const char* kFileWithdrawMessageName = "Velmo.FileMessage.Withdraw";
inline constexpr const char* kUploaderClosedMessageName = "Velmo.UploaderClosedMessage";

// The upload window's answers to a withdrawal.
inline constexpr int kWithdrawn = 1;        // nothing of the local path is queued any more
inline constexpr int kWithdrawRunning = 2;  // its upload runs or ended: its report follows

// The upload program's executable and its single-instance name.
inline constexpr const char* kUploaderExeName = "Velmo.Drive.Uploader";
inline constexpr const char* kUploaderMutexName = "VelmoDrive.Uploader";

// How long a copy-data send between the two programs waits for the receiver.
inline constexpr std::chrono::milliseconds kDriveMessageTimeout = std::chrono::seconds(30);

// ---- Drive notification -------------------------------------------------------------------

// Kinds of drive notification; the ordinal travels as decimal text.
enum TNotifyType : int {
  neNone,
  neCommon,
  neDriveDisconnected,
  neDownloadError,
  neUploadNormal,
  neUploadError,
  neOtherError,
};

struct TNotifyInfo {
  TNotifyType Kind = neNone;
  std::string Text;
};

// ---- String-sequence stream ----------------------------------------------------------------

// A payload that cannot be read: a tag that is none of the four, a length past the end,
// a missing list mark. Offset is where reading failed.
class EStringSequenceError : public std::runtime_error {
 public:
  EStringSequenceError(const std::string& What, std::size_t Offset);
  std::size_t Offset() const { return FOffset; }

 private:
  std::size_t FOffset;
};

inline constexpr std::uint8_t kSeqTagAnsiShort = 0x06;
inline constexpr std::uint8_t kSeqTagAnsiLong = 0x0C;
inline constexpr std::uint8_t kSeqTagUtf16 = 0x12;
inline constexpr std::uint8_t kSeqTagUtf8 = 0x14;
inline constexpr std::uint8_t kSeqListBegin = 0x01;
inline constexpr std::uint8_t kSeqListEnd = 0x00;

class TStringSequenceWriter {
 public:
  // Appends Text (UTF-8; bytes outside a UTF-8 sequence as U+DC80..U+DCFF, every
  // character, a leading U+FEFF too, as it is) as one tagged value.
  void WriteString(const std::string& Text);
  void WriteListBegin() { FBytes.push_back(static_cast<char>(kSeqListBegin)); }
  void WriteListEnd() { FBytes.push_back(static_cast<char>(kSeqListEnd)); }
  const std::string& Bytes() const { return FBytes; }

 private:
  std::string FBytes;
};

// Reads a payload from its start; the bytes must outlive the reader. Every read throws EStringSequenceError on malformed
// input and never reads past the end.
class TStringSequenceReader {
 public:
  explicit TStringSequenceReader(std::string_view Bytes) : FBytes(Bytes) {}
  std::string ReadString();
  // The next byte without taking it; throws at the end.
  std::uint8_t PeekByte() const;
  std::uint8_t ReadByte();
  // Takes the list mark Mark (kSeqListBegin or kSeqListEnd) or throws.
  void ReadListMark(std::uint8_t Mark);
  bool AtEnd() const { return FPos >= FBytes.size(); }
  std::size_t Position() const { return FPos; }

 private:
  std::string_view Take(std::size_t Count, const char* What);
  std::uint32_t ReadLength32();

  std::string_view FBytes;
  std::size_t FPos = 0;
};

// One string as the stream encodes it.
std::string EncodeSequenceString(const std::string& Text);

// ---- Payloads ---------------------------------------------------------------------------

// The drive's upload request. Strings in this order: FileId ("" for a new file),
// ParentId, LocalName (the file to upload: cached copy or temporary copy), DrivePath
// (drive letter + the node's full name, "S:\docs\a.xlsx"), Password ("" for none), and,
// when not empty, Save: the drive's number of the save the request carries (decimal,
// growing with every save), which the report of its upload names again.
struct TUploadRequest {
  std::string FileId;
  std::string ParentId;
  std::string LocalName;
  std::string DrivePath;
  std::string Password;
  std::string Save;
  bool operator==(const TUploadRequest&) const = default;
};
std::string WriteUploadRequest(const TUploadRequest& Request);
TUploadRequest ReadUploadRequest(std::string_view Bytes);

// How the requests behind a report ended: Save is the newest save number they carried
// ("" when unknown: a request restored from the saved queue), Uploaded false when they
// ended without an upload (withdrawn by the user, file gone, refused by the server).
// More: they have not ended yet. The first upload of a new file made its item and the
// file changed meanwhile: the upload program sends the newer content to that item next,
// and its report ends the requests. Such a report only names the item.
struct TUploadOutcome {
  std::string Save;
  bool Uploaded = true;
  bool More = false;
  bool operator==(const TUploadOutcome&) const = default;
};

// The upload report: Id, Name, FullName (the drive path), CreationTime, LastAccessTime,
// LastWriteTime, Size, each the server's text, then the outcome's save number and "1" or
// "0" for Uploaded, then "1" when More (left out otherwise). The other fields of TItemInfo
// do not travel. A report of 7 strings reads as an upload of an unknown save.
std::string WriteUploadReport(const TItemInfo& Item, const TUploadOutcome& Outcome = {});
TItemInfo ReadUploadReport(std::string_view Bytes, TUploadOutcome* Outcome = nullptr);

// The drive notification: the kind's ordinal as decimal text, then the text. A kind that
// is not a number (or names no kind) reads as neNone.
std::string WriteNotifyMessage(TNotifyType Kind, const std::string& Text);
TNotifyInfo ReadNotifyMessage(std::string_view Bytes);

// The edit-link request: a file id and an online tool's name.
struct TFileEditRequest {
  std::string FileId;
  std::string ToolName;
};
std::string WriteFileEditRequest(const TFileEditRequest& Request);
TFileEditRequest ReadFileEditRequest(std::string_view Bytes);

// The versioning notice's text: Bytes / 2 UTF-16LE code units, no terminator.
std::string ReadVersioningNotice(std::string_view Bytes);

// ---- Sending to the drive ------------------------------------------------------------------

// The drive's settings window, or 0.
platform::messages::WindowHandle FindDriveWindow();
// The upload program's window, or 0.
platform::messages::WindowHandle FindUploaderWindow();

// A program's window found once and remembered: finding it asks every program of the
// user, and the drive and its upload program send each other a message for every file.
// Send gives the message to the remembered window; when that gives no answer (its program
// ended, say), to the window Find gives now, but only when that is another window: never
// twice to one that may have taken it. Window: the window found (0: none).
class TRememberedWindow {
 public:
  using TSend = std::function<std::optional<platform::messages::LResult>(platform::messages::WindowHandle)>;
  std::optional<platform::messages::LResult> Send(const std::function<platform::messages::WindowHandle()>& Find,
                                                  const TSend& SendTo, platform::messages::WindowHandle& Window);

 private:
  std::atomic<platform::messages::WindowHandle> FKnown{0};
};

// Sends Payload with the registered message MessageName to the drive's window, wParam
// Sender; waits for its answer (at most Timeout). nullopt when there is no drive window
// or it did not answer.
std::optional<platform::messages::LResult> SendToDriveWindow(
    const std::string& MessageName, const std::string& Payload,
    platform::messages::WindowHandle Sender,
    std::chrono::milliseconds Timeout = kDriveMessageTimeout);

// The drive notification to the drive's window (wParam Sender: 0 from the drive, the
// upload window from the upload program). Nothing without a drive window; the answer is
// not used.
void SendNotifyToDrive(const std::string& Text, TNotifyType Kind,
                       platform::messages::WindowHandle Sender = 0);

// ---- Processes that decide a hand-off ------------------------------------------------------
//
// Executable names in lower case as the drive's originator lookup gives them. The
// desktop names stay, and the Linux programs that behave the same way stand beside them.

// Programs that keep a file open for the whole edit: the drive hands them a temporary
// copy to upload.
extern const std::vector<std::string> kTempCopyPrograms;
// Programs whose close of a changed file hands it over at once, even while other handles
// stay open (viewers and virus scanners that hold the file).
extern const std::vector<std::string> kImmediateUploadPrograms;

bool IsTempCopyProgram(const std::string& ProcessName);
bool IsImmediateUploadProgram(const std::string& ProcessName);
