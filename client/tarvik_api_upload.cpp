// Uploads: doInitUpload, the transfer with its resume rule, doCompleteUpload, the lock
// action and the notices to the drive.
#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_transfers.h"
#include "platform/file_stamp.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace {

// A missing child reads as empty text, because pugixml returns a null node.
std::string child_text(pugi::xml_node node, const char* name) { return node.child(name).text().get(); }

// A text that is not a number gives 0, so absent multi-stream options read as 0.
std::int64_t number_or_zero(const std::string& text) {
  const std::int64_t n = ParseByteCount(text);
  return n < 0 ? 0 : n;
}

// The length of the well-formed UTF-8 sequence at Text[At], 0 when there is none.
std::size_t Utf8SequenceAt(std::string_view Text, std::size_t At) {
  // At must be below Text.size(). Leads C2 to DF start two bytes (C0 and C1 would be overlong), E0
  // to EF start three, and F0 to F4 start four. Example: E2 82 AC decodes to 0x20AC, which is at
  // least 0x800, so 3 is returned. E0 80 80 decodes to 0, below 0x800, so 0 is returned.
  // Surrogates and values above 0x10FFFF also give 0.
  const auto lead = static_cast<unsigned char>(Text[At]);
  if (lead < 0x80) return 1;
  std::size_t extra = 0;
  char32_t cp = 0, least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) extra = 1, cp = lead & 0x1F, least = 0x80;
  else if ((lead & 0xF0) == 0xE0) extra = 2, cp = lead & 0x0F, least = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4) extra = 3, cp = lead & 0x07, least = 0x10000;
  else return 0;
  // True when fewer than extra bytes follow the lead, e.g. a two-byte lead as the last byte.
  if (Text.size() - At <= extra) return 0;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(Text[At + k]);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return extra + 1;
}

// The cast matters where char is signed, so that UTF-8 bytes above 0x7F are not taken for
// controls.
bool IsControlByte(char C) { return static_cast<unsigned char>(C) < 0x20 || C == 0x7F; }

}  // namespace

// An empty name is accepted. Only a lead byte can be a control, since continuation bytes are 0x80
// or above.
bool IsUploadableFileName(std::string_view Name) {
  for (std::size_t i = 0; i < Name.size();) {
    const std::size_t length = Utf8SequenceAt(Name, i);
    if (length == 0 || IsControlByte(Name[i])) return false;
    i += length;
  }
  return true;
}

// Each byte that starts no valid sequence, and each control byte, becomes one '_', and the scan
// moves on by one byte. Example: "a\x01b" gives "a_b", and a lone C3 byte gives "_". An empty
// result, from an empty name, becomes "_".
std::string UploadStandInName(std::string_view Name) {
  std::string out;
  for (std::size_t i = 0; i < Name.size();) {
    const std::size_t length = Utf8SequenceAt(Name, i);
    if (length == 0 || IsControlByte(Name[i])) {
      out += '_';
      ++i;
    } else {
      out.append(Name.substr(i, length));
      i += length;
    }
  }
  return out.empty() ? "_" : out;
}

bool TTarvik::InitUpload(const std::string& FolderId, const std::string& FileId,
                         const std::string& FileName, const std::string& FileDescription,
                         const std::string& FileTags, const std::string& LocalFile,
                         const std::string& SizeText, const std::string& TimeText,
                         const std::string& FilePassword, const std::string& FileMetaData,
                         bool MultiStream, int PartCount, bool& ResumeAllowed,
                         std::string& UploadCode, TDirectUpload& DirectUpload,
                         TMStreamUpload& MStreamUpload) {
  // All outputs are reset first, so a failed call leaves nothing of an earlier answer.
  ResumeAllowed = false;
  UploadCode.clear();
  DirectUpload = {};
  MStreamUpload = {};
  // Example: "dir\name.txt" is sent as "dir/name.txt". The same text goes in arguments 0 and 4,
  // and unset arguments stay empty.
  std::string name = FileName;
  for (char& c : name)
    if (c == '\\') c = '/';
  std::vector<std::string> args(26);
  args[0] = name;
  args[1] = FileDescription;
  args[2] = FileTags;
  args[3] = FolderId;
  args[4] = name;
  args[5] = "xml";
  args[7] = FilePassword;
  args[9] = "g";
  // With versioning on, no file id is sent.
  args[10] = FVersioning ? std::string() : FileId;
  args[12] = TimeText;
  args[15] = "y";
  args[16] = SizeText;
  // A metadata text of "0" counts as none.
  args[18] = (FileMetaData.empty() || FileMetaData == "0") ? std::string() : FileMetaData;
  args[24] = MultiStream ? "y" : "n";
  args[25] = (MultiStream && PartCount > 0) ? std::to_string(PartCount) : std::string();

  const bool ok = ExecuteFunction(ssInitUpload, args);
  if (!ok) return false;
  const pugi::xml_node root = FXMLResponse.document_element();
  UploadCode = child_text(root, "uploadcode");
  ResumeAllowed = child_text(root, "resumeallowed") == "y";
  // A support flag is kept only when its data element exists. Callers can then read Supported as
  // meaning that the fields were filled.
  if (child_text(root, "directuploadsupport") == "y") {
    DirectUpload.Supported = true;
    if (const pugi::xml_node d = root.child("directuploaddata")) {
      DirectUpload.Host = child_text(d, "host");
      DirectUpload.Headers = Base64DecodeText(child_text(d, "headerslist"));
      DirectUpload.Method = child_text(d, "method");
      DirectUpload.Uri = child_text(d, "path");
      const std::string query = child_text(d, "query");
      if (!query.empty()) DirectUpload.Uri += "?" + query;
      DirectUpload.Proto = child_text(d, "scheme");
      // Secure only for a scheme of exactly "https".
      DirectUpload.Secure = DirectUpload.Proto == "https";
      DirectUpload.FileName = LocalFile;
    } else {
      DirectUpload.Supported = false;
    }
  }
  if (child_text(root, "mstreamuploadsupport") == "y") {
    MStreamUpload.Supported = true;
    if (const pugi::xml_node m = root.child("mstreamuploadoptions")) {
      MStreamUpload.PartSize = number_or_zero(child_text(m, "partsize"));
      MStreamUpload.LastPartSize = number_or_zero(child_text(m, "lastpartsize"));
      MStreamUpload.MaxStreams = number_or_zero(child_text(m, "limitparallelstreams"));
      MStreamUpload.Parts = number_or_zero(child_text(m, "totalparts"));
    } else {
      MStreamUpload.Supported = false;
    }
  }
  // A successful call without an upload code still fails.
  return !UploadCode.empty();
}

bool TTarvik::GetUploadStatusOnFail(const std::string& UploadCode, std::string& Offset) {
  if (!ExecuteFunction(ssGetUploadStatusOnFail, {UploadCode})) return false;
  const pugi::xml_node saved = FXMLResponse.document_element().child("lastsavedbyte");
  // The offset is passed on as text, unparsed. It is "0" when the answer has no lastsavedbyte.
  Offset = saved ? saved.text().get() : "0";
  return true;
}

bool TTarvik::CompleteUpload(const std::string& UploadCode, const std::string& CompletionKind,
                             const std::string& SizeText, TItemInfo& FileInfoNew,
                             std::string& VersioningText) {
  VersioningText.clear();
  if (!ExecuteFunction(ssCompleteUpload, {UploadCode, "", "", "", CompletionKind, SizeText}))
    return false;
  const bool result = ReadItemInfo(FXMLResponse.document_element().child("file"), FileInfoNew);
  // The message is read whenever the call succeeded, even if ReadItemInfo failed.
  VersioningText = VersioningMessage();
  return result;
}

std::string TTarvik::VersioningMessage() const {
  const pugi::xml_node root = FXMLResponse.document_element();
  if (child_text(root, "versioned_action") != "1") return {};
  const std::string status = child_text(root, "version_status");
  if (status == "rename_fail")
    return "A rename issue occured while versioning. The uploaded file is named as "
           "\"filename_timestamp\".";
  if (status == "conflict")
    return "A conflict occured while versioning. The uploaded file is named as "
           "\"CONFLICT-filename_timestamp\".";
  return {};
}

bool TTarvik::UploadFile(const std::string& FolderId, const std::string& FileId,
                         const std::string& FileName, const std::string& FileDescription,
                         const std::string& FileTags, const std::string& LocalFile,
                         const std::string& FilePassword, const std::string& FileMetaData,
                         TLockAction LockAction, TItemInfo& FileInfoNew,
                         std::string& ResumeUploadCode, std::int64_t* CompletedSize) {
  FileInfoNew = {};
  bool resumeAllowed = false;
  bool result = false;
  std::string code;  // the held upload code
  std::string sizeText, versioningText, completionKind;
  bool transferred = false;
  bool complete = false;  // reached the completion step
  // The file as the held upload code's transfer read it: bytes the server saved belong to
  // that content only, so a file changed since starts over instead of resuming.
  std::optional<platform::files::ContentStamp> codeStamp;

  // Up to four attempts, 0 to 3. Each attempt re-reads size, time and content stamp, because the
  // file may change between tries.
  for (int attempt = 0; attempt <= 3; ++attempt) {
    MStreamUpload() = {};
    FDoneSize = 0;
    std::string timeText;
    std::optional<platform::files::ContentStamp> stamp;
    const std::int64_t size = FileSizeAndTime(LocalFile, timeText, &stamp);
    FFileSize = size < 0 ? 0 : size;
    // The errno of the failed read becomes LastStatus, and the upload ends without any server
    // call.
    if (size < 0) {
      const std::string text = "Error: " + SystemErrorText(errno);
      std::lock_guard lock(FState->StatusLock);
      FState->LastStatus = text;
      result = false;
      break;
    }
    sizeText = std::to_string(size);
    // The first attempt always initializes, since no code is held yet. Example: if the file
    // changed after a failed transfer, the stamp differs from codeStamp, so a new code is fetched
    // instead of resuming at the server's offset.
    const bool resume = resumeAllowed && !code.empty() && stamp == codeStamp;
    bool multi;
    std::int64_t partCount;
    {
      auto s = LockSession();
      // A drive program splits into parts only with MultiStreamUploadDrive set, and only files of
      // MultiStreamUploadSize or more are split.
      multi = s->MultiStreamUpload && (!s->IsDriveProgram || s->MultiStreamUploadDrive) &&
              size >= s->MultiStreamUploadSize;
      partCount = s->MultiStreamUploadCount;
    }
    std::string offset = "0";
    completionKind.clear();
    TDirectUpload direct;
    SetStatusInfo(FileName);

    if (resume) {
      // The delay comes before the server is asked where the previous transfer stopped.
      Delay(5000);
      result = GetUploadStatusOnFail(code, offset);
    } else {
      code.clear();
      TMStreamUpload offered;
      result = InitUpload(FolderId, FileId, FileName, FileDescription, FileTags, LocalFile,
                          sizeText, timeText, FilePassword, FileMetaData, multi, int(partCount),
                          resumeAllowed, code, direct, offered);
      MStreamUpload() = offered;
      // The stamp is recorded together with the new code, for the resume check of later attempts.
      codeStamp = stamp;
    }
    if (Cancelled || !result || code.empty()) {
      result = false;
      break;
    }

    const bool parts = MStreamUpload().Supported;
    // A direct upload is tried only for a fresh code with no parts and no password. If it fails,
    // the normal transfer follows in the same attempt.
    if (!parts && !resume && direct.Supported && FilePassword.empty()) {
      transferred = ExecuteFunction(ssUploadFileDirectly,
                                    {direct.Host, direct.Method, direct.Uri, direct.Headers,
                                     direct.FileName, direct.Proto},
                                    LocalFile, CompletedSize);
      if (transferred) {
        completionKind = "directupload";
        complete = true;
        break;
      }
    }
    SetStatusInfo(FileName);
    transferred = ExecuteFunction(parts ? ssUploadFileMStream : ssUploadFile,
                                  {code, LocalFile, offset}, LocalFile, CompletedSize);
    if (Cancelled) {
      result = false;
      break;
    }
    if (transferred) {
      complete = true;
      break;
    }
    // Without resuming there is only one try. GetUploadStatusOnFail runs ExecuteFunction, so the
    // status fields and FLastResult are saved around it and restored. With transferred false, the
    // code is cleared below.
    if (!resumeAllowed) {
      // The server learns of the failure; the caller keeps the transfer's own status.
      const std::string status = Status(), last = LastStatus();
      const TResultType lastResult = FLastResult;
      std::string ignored;
      GetUploadStatusOnFail(code, ignored);
      {
        std::lock_guard lock(FState->StatusLock);
        FState->Status = status;
        FState->LastStatus = last;
      }
      FLastResult = lastResult;
      complete = true;
      break;
    }
    // The fourth failed resumable attempt ends the loop like the other ends, with transferred
    // false.
    if (attempt == 3) complete = true;
  }

  // Without complete, the loop broke on a file error, a cancel or a failed init or resume. The
  // code is then kept as it is, empty after a failed init.
  if (complete) {
    if (Cancelled) {
      result = false;
    } else {
      FDoneSize = 0;
      // BeforeUploadCompletion may veto the completion step.
      if (transferred && BeforeUploadCompletion && !BeforeUploadCompletion()) {
        // Given up before the server was asked to store it: nothing to resume either.
        result = false;
        code.clear();
      } else if (transferred) {
        SetStatusInfo(FileName);
        // completionKind is "directupload" after a direct transfer and empty otherwise.
        result = CompleteUpload(code, completionKind, sizeText, FileInfoNew, versioningText);
        if (result) {
          code.clear();
          bool canLock = LockSession()->UserInfo.CanLockFiles;
          // A lock or unlock is sent only when the answer gave a file id and the user can lock
          // files. The lock argument is "3600" with AutoUnlock and "0" without.
          if (!FileInfoNew.Id.empty() && canLock) {
            if (LockAction == laLock) {
              const bool autoUnlock = LockSession()->AutoUnlock;
              ExecuteFunction(ssLockFile, {FileInfoNew.Id, autoUnlock ? "3600" : "0"});
            } else if (LockAction == laUnlock) {
              ExecuteFunction(ssUnlockFile, {FileInfoNew.Id});
            }
          }
        }
        if (result) {
          const bool uploader = LockSession()->IsUploaderProgram;
          // Asked only when something goes to it (each program of the user is asked).
          const auto drive = !uploader || !versioningText.empty()
                                 ? platform::messages::find_window("TVelmoDriveSettingsForm")
                                 : platform::messages::WindowHandle{0};
          if (!uploader && drive) {
            // A folder id that is not a number gives 0. Larger ids keep only their low 32 bits, so
            // 4294967297 becomes 1.
            const std::int64_t folder = ParseByteCount(FolderId);
            const auto low = static_cast<std::uint32_t>(folder < 0 ? 0 : folder);
            platform::messages::notify(drive, VelmoFolderRefreshMessage, 2,
                                       static_cast<platform::messages::LParam>(low));
          }
          // The upload program tells the drive, which shows it in its tray.
          if (uploader && !versioningText.empty() && drive)
            SendCopyData(versioningText, TarvikNotify, drive, WindowHandle());
        }
      } else {
        // A transfer that failed is never reported as a successful upload.
        result = false;
        // A failed resumable transfer keeps its code, so the caller can resume through
        // ResumeUploadCode.
        if (!resumeAllowed) code.clear();
      }
    }
  }
  // Progress sizes are reset on every end, so no caller sees a finished upload's sizes.
  FDoneSize = 0;
  FFileSize = 0;
  ResumeUploadCode = code;
  return result;
}
