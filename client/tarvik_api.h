// Tarvik.API: TTarvik, the client object through which every program talks to the
// service.
//
// Each public server method runs one server function through ExecuteFunction, which signs
// in when needed, runs the request on a worker thread while the calling thread keeps
// processing its events (Qt events on a thread with an event dispatcher, program messages
// on any other thread), retries after token errors and maps the XML answer to a
// TResultType and a status text. The parsed answer stays in FXMLResponse for the caller.
//
//   TTarvik t;
//   t.OnStatus = [](TTarvik*, const std::string& text, TResultType) { ... };
//   if (t.ExecuteFunction(ssGetMyInfo, {})) ReadUserInfo(t.FXMLResponse.document_element(), ...);
//
// Threads: OnStarted and OnExecuted fire on the calling thread, OnStatus also on the
// worker (hand its text to your window's thread; never wait for the calling thread in
// it). Stop() may be called from any thread (also from an event handler while
// ExecuteFunction waits): it cancels cooperatively (the transfer aborts, every pause and
// wait wakes), waits up to 3000 ms for the worker and never kills it. Everything the
// worker touches lives in a TTarvikState shared with the worker, so a worker that outlives
// its TTarvik (it did not end within 3000 ms of a Stop) works on its own copy of the
// handle and can never reach a freed object; its events are then no longer delivered.
//
// Creating a TTarvik is cheap: no thread and no connection until a call runs. Its hidden
// window (a program-message window of the creating thread) hears the library's broadcasts
// on that thread. One TTarvik runs one call at a time.
//
// Adding to the class: server methods (one .cpp per group, tarvik_api_<group>.cpp) call
// ExecuteFunction and read FXMLResponse. Code that runs inside the worker (downloads,
// uploads) uses OpenAndSendRequest and the fields below that are references into the
// shared state; a new field that the worker reads or writes belongs in TTarvikState with a
// reference here, never in TTarvik itself.
#pragma once

#include "client/date_time.h"
#include "client/tarvik_api_drive.h"
#include "client/tarvik_api_functions.h"
#include "client/tarvik_api_session.h"
#include "client/tarvik_api_transfer_types.h"
#include "client/tarvik_api_velmodav.h"
#include "platform/http_session.h"
#include "platform/messages.h"

#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Outcome of one call; the ordinal travels in events.
enum TResultType : int {
  rtOK,               // the server answered "ok" (or "y")
  rtAborted,          // cancelled by Stop
  rtConnectionError,  // "001" to "005"; also the retry and no-token status messages
  rtRequestError,     // not produced by the library
  rtProxyError,       // "407", or the last status text mentions a proxy
  rtSignError,        // "login_fail"
  rtNeedPassword,     // "401"
  rtAPIError,         // any other failure
  rtNeedProvider,     // the account has no storage provider
  rtTokenError,       // "login_token_expired"
};

class TTarvik;

using TOnStartedEvent = std::function<void(TTarvik* Sender, const std::string& Action)>;
using TOnStatusEvent =
    std::function<void(TTarvik* Sender, const std::string& Status, TResultType ResultType)>;
using TOnExecutedEvent = std::function<void(TTarvik* Sender, TResultType ResultType)>;

// The response stream: the body of the last answer or the error document that replaced
// it. Thread-safe; later documents may be appended after an error document (only the
// first root element counts).
class TResponseStream {
 public:
  void Clear();
  void Write(std::string_view Bytes);
  void Assign(std::string Text);
  std::string Text() const;
  std::size_t Size() const;

 private:
  mutable std::mutex FLock;  // guards FText; taken alone
  std::string FText;
};

// Time of the session rules: the token's age and the pauses of the retry rules (5000 ms
// between sends, 3000 ms between attempts). Tests install their own to move time on
// instead of waiting.
class TTarvikClock {
 public:
  virtual ~TTarvikClock() = default;
  // The local date-time (token age).
  virtual TDateTime Now();
  // Called when a rule asks for a pause of Rule; returns how long to really wait. The
  // wait ends early when the call is cancelled.
  virtual std::chrono::milliseconds PauseLength(std::chrono::milliseconds Rule) { return Rule; }
};
// The process-wide clock (nullptr restores the real one). Safe from any thread.
void SetTarvikClock(std::shared_ptr<TTarvikClock> Clock);
std::shared_ptr<TTarvikClock> TarvikClock();

// The sign-in dialog: shown by ShowSignInDialog (modal; true when the user signed in).
// The dialog unit installs it; without one ShowSignInDialog answers false.
using TSignInDialogHook = std::function<bool(TTarvik& Sender)>;
void SetSignInDialogHook(TSignInDialogHook Hook);
TSignInDialogHook SignInDialogHook();

// What the transport learns of the server with each request: Answered when an answer
// came (whatever its status), false when the request got none (no connection, a stall, a
// connection dropped before the answer). Cancelled requests tell nothing. Status is the
// transport's text of the failure. Called on the thread that sent the request, with no
// lock held; the drive installs one to know when the server stops answering.
using TServerContactHook = std::function<void(bool Answered, const std::string& Status)>;
void SetServerContactHook(TServerContactHook Hook);

// Everything a call's worker touches; shared by a TTarvik and its worker.
struct TTarvikState {
  // The HTTP session (WinINet's session and connection in one); null while disconnected.
  std::mutex ConnectionLock;  // guards the four below; taken alone
  std::shared_ptr<platform::http::Session> Session;
  std::shared_ptr<platform::http::Session> ActiveSession;  // of the request last opened
  std::string Host;                                        // where Session connects
  std::uint16_t Port = 0;

  TResponseStream XMLResponseStream;
  pugi::xml_document XMLResponse;  // read and written on the calling thread only

  std::atomic<bool> Cancelled{false};
  std::atomic<bool> Busy{false};
  std::atomic<bool> NeedProvider{false};
  std::atomic<bool> ShortStall{false};  // UseShortStallLimit
  std::atomic<TResultType> LastResult{rtAPIError};
  std::atomic<std::int64_t> FileSize{0};
  std::atomic<std::int64_t> DoneSize{0};
  std::atomic<std::int64_t> LimitedByteRate{0};
  std::atomic<std::int64_t> TransferStartTime{0};
  // The stream target and the upload options of the running transfer.
  TTransferState Transfer;

  // The running call: written by the calling thread before the worker starts.
  TAPIFunction APIFunc = ssLast;
  std::vector<std::string> APIArgs;
  std::string FileName;
  std::string LastFunction;
  std::string LastAction;
  std::int64_t* CompletedSize = nullptr;
  bool Versioning = true;
  void* Tag = nullptr;

  mutable std::mutex StatusLock;  // guards the texts below; taken alone
  std::string Status;
  std::string LastStatus;
  std::string StatusInfo;

  // Events; called under EventLock so that a TTarvik being destroyed waits for a handler
  // that runs on its worker, and never calls one afterwards.
  std::recursive_mutex EventLock;  // taken before StatusLock, never while waiting
  TTarvik* Owner = nullptr;        // null once the owner is gone
  TOnStartedEvent OnStarted;
  TOnStatusEvent OnStatus;
  TOnExecutedEvent OnExecuted;

  // Wakes pauses and waits when the call is cancelled or the worker ends.
  std::mutex WakeLock;  // taken alone
  std::condition_variable Wake;
  bool WorkerRunning = false;  // guarded by WakeLock
  std::atomic<std::thread::id> WorkerThread{};  // of the running worker
  void WakeAll();
};

class TTarvik {
 public:
  TTarvik();
  ~TTarvik();
  TTarvik(const TTarvik&) = delete;
  TTarvik& operator=(const TTarvik&) = delete;

  // ---- Calls ---------------------------------------------------------------------------
  // Runs one server function; true when it ended with rtOK. Args are the function's
  // texts in order; FileName the local file of a transfer; CompletedSize an optional
  // progress counter of the caller.
  bool ExecuteFunction(TAPIFunction Func, const std::vector<std::string>& Args,
                       const std::string& FileName = {}, std::int64_t* CompletedSize = nullptr);
  // True when a sign-in is possible without asking; otherwise (or with ShowDialog) the
  // sign-in dialog decides.
  bool SignIn(bool ShowDialog);
  bool ShowSignInDialog();
  // Cancels the running call (see above). Any thread.
  void Stop();
  // Makes a kept client ready for its next caller: no event handlers, tag, completion
  // check or short stall limit of the last one, no stop in force, no status texts.
  // Only between calls, on the thread that makes them.
  void ForgetCaller();
  // Waits while processing events; ends early when the call is cancelled.
  void Delay(int Milliseconds);
  // True when the session token is 3000 seconds old or more (or there is none).
  static bool IsTokenExpired();
  // Reads the transfer limits into the session values (registry, tarvik_api_settings).
  void LoadTransferSettings();

  // ---- Transport (used inside the worker: downloads, uploads) --------------------------
  bool Connect(const std::string& Host, std::uint16_t Port);
  void Disconnect();
  bool IsConnected() const;
  // Opens Path (an object path beginning with ServerPath) with Verb and sends it with the
  // extra header lines and Body, with the retry and proxy rules. True when the final
  // status is 200, 201 or 206; the caller then reads the body from Request. Failures
  // leave an error document in the response stream.
  bool OpenAndSendRequest(const std::string& Path, const std::string& Headers,
                          bool CheckProviderErrors, const std::string& Verb,
                          std::optional<platform::http::Request>& Request,
                          std::string_view Body = {});
  // One HEAD request to the server's root, sent once: true when any answer came (whatever
  // its status). No sign-in, no resend; the contact hook hears the outcome.
  bool ServerAnswers();
  // Send and leave the body (or an error document) in the response stream.
  void RequestGet(const std::string& Path, const std::string& Headers = {});
  void RequestPost(const std::string& Path, std::string_view Body);
  void RequestHead(const std::string& Path);
  // A rule's pause on the worker (no event processing); ends early when cancelled.
  void Pause(std::chrono::milliseconds Rule);

  // ---- Requests and answers ------------------------------------------------------------
  // ServerPath + "/api/<token>/<function>/<base64 args joined by ','>".
  std::string BuildFunctionURL(std::string_view FunctionName,
                               const std::vector<std::string>& Args) const;
  std::string RpcURL() const;
  // "token=<token>&function=<name>" + "&name=value" (form-encoded) per argument.
  std::string BuildRpcBody(std::string_view FunctionName,
                           const std::vector<std::string>& Args) const;
  bool GetToken();
  TResultType ProcessResponse(bool ReportStatus);
  // Replaces the response stream by "<response><status>..." with both texts escaped.
  void WriteErrorDocument(const std::string& Status, const std::string& Message);
  static std::string ErrorDocument(const std::string& Status, const std::string& Message);

  void DoStarted(const std::string& Action);
  void DoStatus(const std::string& Status, TResultType ResultType);
  void DoExecuted(TResultType ResultType);

  // ---- Server functions: files, folders, sharing, comments, account --------------------
  // Each runs one server function (tarvik_api_<group>.cpp) and is false when the call
  // fails: the status text is then in LastStatus() and went out through OnStatus, out
  // records are empty and out lists unchanged unless named as cleared. A missing answer
  // element is never an error. Lists are read across all pages unless a start is given.

  // Listings (tarvik_api_listings.cpp). Items come in the server's order.
  // Every item of the folder, 1000 a request; clears FileList first.
  bool GetFolderContents(const std::string& FolderId, std::vector<TItemInfo>& FileList);
  // One page from StartItem, appended; ItemsCount the page's items, TotalCount the
  // folder's (the page's count when the server names none).
  bool GetFolderContents(const std::string& FolderId, std::vector<TItemInfo>& FileList,
                         std::int64_t StartItem, std::int64_t& ItemsCount,
                         std::int64_t& TotalCount);
  // Every item of a folder of the recycle bin ("0" the bin), appended (not cleared);
  // stops between pages when the application is closing.
  bool GetFolderContentsFromTrash(const std::string& FolderId, std::vector<TItemInfo>& FileList);
  // The folder (or the bin's folder) in one request; clears FileList first.
  bool GetFolderList(const std::string& FolderId, std::vector<TItemInfo>& FileList,
                     bool FromTrash);

  // Files and folders (tarvik_api_items.cpp).
  bool RenameFile(const std::string& FileId, const std::string& FileName,
                  const std::string& FileDescription, const std::string& FileTags,
                  bool ReplaceExisting, TItemInfo& FileInfoNew);
  bool DeleteFile(const std::string& FileId);
  bool FaxFiles(const std::string& FileId, const std::string& Recipients,
                const std::string& FaxHeader);
  bool PublicFile(const std::string& FileId, bool AsPublic);
  // Locks for an hour when the defaults file's AutoUnlock is on, else until unlocked.
  bool LockFile(const std::string& FileId);
  bool UnlockFile(const std::string& FileId);
  // An existing folder of that name is success with FolderAlreadyExists set; the result
  // is whether the answer carried the folder.
  bool CreateFolder(const std::string& FolderName, const std::string& ParentFolderId,
                    TStructType FolderStructType, bool IsOrg, TItemInfo& FolderInfo,
                    bool& FolderAlreadyExists);
  bool RenameFolder(const std::string& FolderId, const std::string& FolderName,
                    const std::string& FolderDescription, TItemInfo& FileInfoNew);
  bool DeleteFolder(const std::string& FolderId);
  // True only when the server confirms the password opens the file.
  bool CheckFilePassword(const std::string& FileId, const std::string& FilePassword);
  // The item with its path and lock (held by another user: read-only); false when the
  // answer carried no "file".
  bool GetFileInfo(const std::string& FileId, bool FullInfo, TFileInfo& FileInfo);
  // FilePath below ParentFolderId; FileExists when the server found it.
  bool CheckPathExists(const std::string& FilePath, const std::string& ParentFolderId,
                       TFileInfo& FileInfo, bool& FileExists);
  bool GetFileVersions(const std::string& FileId, std::vector<TItemInfo>& FileList);  // cleared
  // Appends "0=Tags", then "id=title" per classification name.
  bool GetFileMetadataNames(const std::string& FileId, const std::string& OrgId,
                            std::vector<std::string>& NamesList);
  // "id=value" lines, each ended by CR LF.
  bool GetFileMetadata(const std::string& FileId, std::string& FileMetadata);

  // Sharing (tarvik_api_sharing.cpp). Passwords travel only in the request.
  bool SendEmail(const std::string& FileId, const std::string& Email, const std::string& FromName,
                 const std::string& MailText, int ShareDays, int ShareHours, int ShareMinutes,
                 const std::string& SharePassword, bool ShortenLinks);
  // Each group followed by its members; cleared first; true when it holds an entry.
  bool GetGroups(const std::string& GroupId, std::vector<TFileInfo>& GroupList);
  bool CreateGroup(const std::string& GroupName, TItemInfo& GroupInfoNew);
  // GroupId "0" with a UserId shares with that one user.
  bool ShareFile(const std::string& GroupId, const std::string& FileId, const std::string& Comment,
                 const std::string& UserId, TFileInfo& SharedFileInfo);
  // ShareSubfolders is "y" or "n".
  bool ShareFolder(const std::string& GroupId, const std::string& FileId,
                   const std::string& Comment, const std::string& UserId,
                   const std::string& ShareSubfolders);
  bool SendFileLinkToTwitter(const std::string& FileId, const std::string& MessageText);
  // Appends the new links to ShareLinks (a form post).
  bool GetShareLinks(const std::string& FileId, int ShareDays, int ShareHours, int ShareMinutes,
                     int DownloadLimit, const std::string& SharePassword,
                     const std::string& ShareRecipientName, const std::string& ShareRecipientEmail,
                     const std::string& ShareReason, bool ShortenLinks, bool AsDropFolder,
                     std::vector<TShareLink>& ShareLinks);
  bool GetContactsList(std::vector<TContact>& ContactList);  // appended

  // Comments (tarvik_api_comments.cpp).
  bool GetFileComments(const std::string& FileId, std::vector<TFileComment>& FileComments);
  bool AddFileComment(const std::string& FileId, const std::string& CommentText);
  bool UpdateFileComment(const std::string& CommentId, const std::string& CommentText);
  bool DeleteFileComment(const std::string& CommentId);
  bool GetFileAnnotationsUrl(const std::string& FileId, std::string& AnnotationsUrl);

  // Account (tarvik_api_account.cpp).
  // Refreshes the process's UserInfo (and AutoLoginCode); ShowNotifications changes
  // nothing.
  bool GetUserInfo(bool ShowNotifications = false);
  // IsOAuthEnabled is left alone when the server does not say.
  bool GetApplianceInfo(bool& IsOAuthEnabled);
  bool GetTempAuthToken(const std::string& AppName, std::string& TemporaryToken,
                        std::string& AuthURL);
  bool GetAuthToken(const std::string& TemporaryToken, std::string& AuthToken);

  // VelmoDAV (tarvik_api_velmodav.cpp): the account's extra options, and its WebDAV
  // address into the session's DAVEndpoint.
  bool GetExtraOptionsInfo(TExtraOptionsInfo& Info);
  void GetVelmoDAVEndpoint();

  // The first child Name of the last answer's root read into Info; false (Info empty)
  // when there is none. ResponseGroupInfo reads "group".
  bool ResponseFileInfo(const std::string& Name, TFileInfo& Info);
  bool ResponseItemInfo(const std::string& Name, TItemInfo& Info);
  bool ResponseGroupInfo(TItemInfo& Info);


  // ---- Drive calls: paged listings, search, moves, short renames, online editors ------
  // (Types and free routines: tarvik_api_drive.h.) Each method sends its texts in a fixed
  // order, returns false when the call fails and then reads nothing; out-records are then
  // empty. Items are read by ReadItemInfo (creation and last-access times kept).

  // One page (up to 1000 items) of a folder into FileList, keyed by id; StartItem is the
  // index of the page's first item. With RefreshFolder the first page asks the server to
  // refresh the folder: without a RefreshToken the answer hands one out (stored in
  // RefreshToken), with one it tells how that refresh goes. A folder still being
  // synchronised sets Refreshing and returns true with nothing else touched. ItemsCount is
  // the page's item count, TotalCount the folder's ("total", else ItemsCount). Throws
  // EDuplicateItemId when an id comes twice.
  bool GetFolderContents(const std::string& FolderId, TItemInfoMap& FileList,
                         std::int64_t StartItem, std::int64_t& ItemsCount,
                         std::int64_t& TotalCount, bool RefreshFolder, std::string& RefreshToken,
                         bool& Refreshing);
  // Short renames: name only; nothing is read back.
  bool RenameFile(const std::string& FileId, const std::string& FileName);
  bool RenameFolder(const std::string& FolderId, const std::string& FolderName);
  // Moves (ids as the caller joins them) into FolderId. AddedAsTask: the server queued the
  // move as a background task ("addedtobackground" "y"); untouched without that element.
  bool MoveFiles(const std::string& FileIds, const std::string& FolderId, bool& AddedAsTask);
  bool MoveFolders(const std::string& FolderIds, const std::string& FolderId, bool& AddedAsTask);
  // A general, non-organisation folder; true when the answer carries the new "file".
  bool CreateFolder(const std::string& FolderName, const std::string& ParentFolderId,
                    TItemInfo& FolderInfo);
  // "getFileFullInfo" or "getFileInfo"; true when the answer carries "file". "filepath"
  // gives FullName; "lockeduser" IsLocked and, when held by another user, IsReadOnly.
  bool GetFileInfo(const std::string& FileId, bool FullInfo, TItemInfo& FileInfo);
  // The result is the call's; FileExists unless the answer says "exists" "n".
  bool CheckPathExists(const std::string& FilePath, const std::string& ParentFolderId,
                       TItemInfo& FileInfo, bool& FileExists);
  // One page (up to 500 items) of a quick-filter search below ParentFolderId, appended to
  // FileList; the next page starts at StartItem + 500. The two full-text switches replace
  // the letter of SearchType ("c" wins over "n").
  bool SearchFilesByFilter(const std::string& ParentFolderId, const std::string& FileName,
                           const std::string& FileExtension, const std::string& FileDescription,
                           const std::string& FileTags, const std::string& ParentProviderId,
                           TBooleanState IsPublic, TBooleanState IsFavorite,
                           TBooleanState IsEncrypted, bool ReturnFilePath,
                           bool SearchFTFileNameAndContents, bool SearchFTFileContents,
                           TSearchType SearchType, std::vector<TItemInfo>& FileList,
                           std::int64_t StartItem, std::int64_t& ItemsCount,
                           std::int64_t& TotalCount);
  // The online tools that open a file (every tool for an empty FileId), appended.
  bool GetFileTypeTools(const std::string& FileId, const std::string& FolderCode,
                        const std::string& FolderPassword, const std::string& Folder2FACode,
                        const std::string& Folder2FAEmail, std::vector<TOnlineEditor>& FileTools);
  // Rewrites kOnlineEditorsKey from the server's tools of kind "Editor" ("zoho" also as
  // "zohoteam" = Title + " Team"). The key is deleted first, so a failed call leaves none.
  // A registry write that fails throws ERegistryException (qxutils.h).
  bool GetOnlineEditors();
  // The address that opens FileId in the tool FileTool (emptied before the call).
  bool GetFileViewEditUrl(const std::string& FileId, const std::string& FileTool,
                          std::string& FileURL);


  // ---- Downloads and uploads -----------------------------------------------------------
  // Types and free helpers: tarvik_api_transfers.h. The transfer routines run inside the
  // worker of ExecuteFunction (ssGetFile, ssGetFileToStream, ssUploadFile,
  // ssUploadFileMStream, ssUploadFileDirectly); DownloadFile, UploadFile and the server
  // calls they make run on the calling thread.
  //
  // Downloads FileId into FileName (GetFile; in several streams when AllowMultiStream and
  // the settings and the server allow). When the server wants the file's password
  // (rtNeedPassword) and the download is not Automatic, AskFilePassword supplies one and
  // GetFile runs once more with it, in one stream and without CompletedSize; a cancelled
  // question leaves the first attempt's status. After a successful first attempt that is
  // not Automatic, laLock or laUnlock locks or unlocks the file when UserInfo.CanLockFiles
  // (their outcome does not change the result). FileSize() and DoneSize() are 0 afterwards.
  bool DownloadFile(const std::string& FileId, const std::string& FileName,
                    const std::string& FilePassword, bool Automatic, TLockAction LockAction,
                    bool AllowMultiStream, std::int64_t* CompletedSize = nullptr);
  // Puts LocalFile into FolderId as FileName (a new version of FileId when versioning is
  // off): doInitUpload, the transfer (direct, in parts or in one stream; resumed from the
  // server's saved byte up to three times), doCompleteUpload, the lock action and the
  // notices. True only when the transfer and the completion both succeeded.
  // ResumeUploadCode is the code of a failed upload that the server lets resume, else "".
  bool UploadFile(const std::string& FolderId, const std::string& FileId,
                  const std::string& FileName, const std::string& FileDescription,
                  const std::string& FileTags, const std::string& LocalFile,
                  const std::string& FilePassword, const std::string& FileMetaData,
                  TLockAction LockAction, TItemInfo& FileInfoNew, std::string& ResumeUploadCode,
                  std::int64_t* CompletedSize = nullptr);
  // doInitUpload with its 26 positional arguments; true when it answered an upload code.
  bool InitUpload(const std::string& FolderId, const std::string& FileId,
                  const std::string& FileName, const std::string& FileDescription,
                  const std::string& FileTags, const std::string& LocalFile,
                  const std::string& SizeText, const std::string& TimeText,
                  const std::string& FilePassword, const std::string& FileMetaData,
                  bool MultiStream, int PartCount, bool& ResumeAllowed, std::string& UploadCode,
                  TDirectUpload& DirectUpload, TMStreamUpload& MStreamUpload);
  // getUploadStatusOnFail; Offset := "lastsavedbyte" ("0" when missing).
  bool GetUploadStatusOnFail(const std::string& UploadCode, std::string& Offset);
  // doCompleteUpload; the stored item and the versioning notice of the answer.
  bool CompleteUpload(const std::string& UploadCode, const std::string& CompletionKind,
                      const std::string& SizeText, TItemInfo& FileInfoNew,
                      std::string& VersioningText);
  // The user notice of the last completion answer ("" when nothing was renamed).
  std::string VersioningMessage() const;
  // Holds the running transfer to the configured byte rate of its direction.
  void LimitByteRate(TTransferType TransferType);
  // The stream ssGetFileToStream appends to (set it before the call; not owned).
  std::ostream*& DownStream();
  // The multi-stream options of the running upload (FMStreamUpload).
  TMStreamUpload& MStreamUpload();

  // As OpenAndSendRequest, but failures go to Answer (a part of a transfer keeps an answer
  // of its own and never touches the response stream).
  bool OpenAndSendRequestTo(TResponseStream& Answer, const std::string& Path,
                            const std::string& Headers, bool CheckProviderErrors,
                            const std::string& Verb,
                            std::optional<platform::http::Request>& Request,
                            std::string_view Body = {});

 private:
  TTransferState& Transfer();
  void RequestDownloadMStream(const std::string& Path, bool AllowMultiStream,
                              std::int64_t* CompletedSize);
  void RequestDownload(const std::string& Path, std::int64_t* CompletedSize);
  void RequestDownloadToStream(const std::string& Path);
  void RequestUpload(const std::string& Path, const std::string& LocalFile,
                     std::int64_t* CompletedSize, const std::string& Offset);
  void RequestUploadMStream(const std::string& Path, const std::string& LocalFile,
                            std::int64_t* CompletedSize);
  bool UploadFilePart(std::int64_t Part, const std::string& Path, const std::string& LocalFile,
                      std::int64_t* CompletedSize, std::string& Answer);
  void UploadFileDirectly(const std::string& Host, const std::string& Method,
                          const std::string& Uri, const std::string& Headers,
                          const std::string& FileName, const std::string& Proto,
                          std::int64_t* CompletedSize);
  // Waits Milliseconds of the rate limit (the clock may shorten it); ends early on cancel.
  void RateWait(std::int64_t Milliseconds);
  bool Terminating() const;

 public:

  // ---- Properties ----------------------------------------------------------------------
  std::string LastStatus() const;
  std::string Status() const;  // the last status text reported (FStatus)
  std::string LastAction() const { return FLastAction; }
  TResultType LastResult() const { return FLastResult; }
  std::string StatusInfo() const;
  void SetStatusInfo(const std::string& Text);
  bool Synchronous() const { return FSynchronous; }
  void SetSynchronous(bool Value) { FSynchronous = Value; }
  // Requests of this client wait for the server the session's ShortStallLimit at most
  // (silence, or making a connection, in one attempt): for calls whose answer the caller
  // can do without, such as a check of data it holds already.
  void UseShortStallLimit(bool Value = true) { FState->ShortStall = Value; }
  std::int64_t FileSize() const { return FFileSize; }
  std::int64_t DoneSize() const { return FDoneSize; }
  platform::messages::WindowHandle WindowHandle() const;

  // ---- Fields (references into the shared state) ---------------------------------------
 private:
  std::shared_ptr<TTarvikState> FState;

 public:
  TResponseStream& FXMLResponseStream = FState->XMLResponseStream;
  pugi::xml_document& FXMLResponse = FState->XMLResponse;
  std::atomic<bool>& Cancelled = FState->Cancelled;
  std::atomic<bool>& Busy = FState->Busy;
  std::atomic<TResultType>& FLastResult = FState->LastResult;
  std::atomic<std::int64_t>& FFileSize = FState->FileSize;
  std::atomic<std::int64_t>& FDoneSize = FState->DoneSize;
  std::atomic<std::int64_t>& LimitedByteRate = FState->LimitedByteRate;
  std::atomic<std::int64_t>& FTransferStartTime = FState->TransferStartTime;
  TAPIFunction& APIFunc = FState->APIFunc;
  std::vector<std::string>& APIArgs = FState->APIArgs;
  std::string& FFileName = FState->FileName;
  std::string& FLastFunction = FState->LastFunction;
  std::string& FLastAction = FState->LastAction;
  bool& FVersioning = FState->Versioning;
  void*& FTag = FState->Tag;
  // Assign handlers before a call runs.
  TOnStartedEvent& OnStarted = FState->OnStarted;
  TOnStatusEvent& OnStatus = FState->OnStatus;
  TOnExecutedEvent& OnExecuted = FState->OnExecuted;
  // Asked by UploadFile on its own thread right before it sends the completion of a
  // transferred file; false abandons the upload there (nothing is stored, no resume code
  // is kept). After a true answer the server may store the file whatever follows.
  std::function<bool()> BeforeUploadCompletion;

 protected:
  // The hidden window's procedure: the library's four broadcasts.
  virtual void WndProc(unsigned Message);

 private:
  struct WorkerCopy {};
  // The worker's own handle on the same state: no window, no Stop when it ends.
  TTarvik(std::shared_ptr<TTarvikState> State, WorkerCopy);

  void Worker();
  void RunTransfer();
  void RunWorkerAndWait();
  void ReadBody(platform::http::Request& Request);
  void SetStatusTexts(const std::string& Status);
  void WaitForLateWorker();
  bool WorkerRunning() const;
  // Processes the calling thread's events, then waits up to Wait (less when woken).
  // Until is checked under WakeLock.
  void PumpMessages(std::chrono::milliseconds Wait, const std::function<bool()>& Until);
  std::shared_ptr<platform::http::Session> CurrentSession() const;
  // Sets the connect and stall rules of Options for the next request: the session's
  // StallLimit, or the ShortStallLimit for this client (UseShortStallLimit) and for every
  // client while the server is known silent.
  void ApplyStallRules(platform::http::SessionOptions& Options) const;
  void RefreshStallRules(platform::http::Session& Session) const;
  // Connects to the session's server (ServerHost, ServerPort).
  bool ConnectToServer();
  // Connects to the session's server unless connected (a failed connect leaves no
  // session, which the request that follows reports).
  void ConnectIfNeeded();
  // Undoes a Stop: the flag and the sessions' cancellation (a stopped client's next call).
  void ClearStop();
  // The connection's session (nullptr when not connected) and, in Target, its server
  // with Verb, the encoded Path and TLS when the address is https. Activate makes the
  // session the one Stop cancels.
  std::shared_ptr<platform::http::Session> ServerTarget(const std::string& Verb,
                                                        const std::string& Path,
                                                        platform::http::Target& Target,
                                                        bool Activate);

  bool FIsWorkerCopy = false;
  bool FSynchronous = false;
  std::thread FThread;
  std::unique_ptr<platform::messages::Window> FWindow;
};

// The four token-free functions (no sign-in, "*" as the token).
bool IsTokenFreeFunction(TAPIFunction Func);
// The functions sent as an RPC post instead of the function path.
bool IsRpcFunction(TAPIFunction Func);
// Percent-encodes the bytes that must not appear raw in a request target: control bytes,
// blanks, DEL, "#" and every non-ASCII byte. "+", "/", "=", "%", "?" and "," stay.
std::string EncodeRequestTarget(std::string_view Path);
// Escapes & < > " ' for XML text.
std::string XmlEscape(std::string_view Text);
// "y" or "n".
std::string BoolToYN(bool Value);

// Whether the service takes Name as the name of an upload: well-formed UTF-8 without
// control characters (U+0000..U+001F, U+007F). Items named otherwise exist (made through
// other means) and get new versions by their id only.
bool IsUploadableFileName(std::string_view Name);
// The name an upload by id sends in Name's place: Name with every control character and
// every byte outside a UTF-8 sequence replaced by "_" ("_" for an empty Name). The service
// keeps the item's own name for a new version of it.
std::string UploadStandInName(std::string_view Name);
