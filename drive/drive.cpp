// Drive objects and mounting: the drive's names, the kit instance's settings, the volume
// events and the refusal of what this drive does not serve yet.
#include "drive/drive.h"

#include "client/ascii_text.h"
#include "client/qxutils.h"
#include "client/tarvik_api_session.h"
#include "client/velmoapps_common.h"
#include "drive/drive_server_locks.h"
#include "drive/server_reachability.h"
#include "platform/folders.h"

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <sys/statvfs.h>

namespace fskit = platform::fskit;

namespace {

// Drops leading and trailing backslashes only: "\S:\" gives "S:", and a string of backslashes
// alone gives "".
std::string StripBackslashes(std::string Text) {
  auto begin = Text.find_first_not_of('\\');
  if (begin == std::string::npos) return {};
  auto end = Text.find_last_not_of('\\');
  return Text.substr(begin, end - begin + 1);
}

// Every Pattern in Text, any case (ASCII), replaced by Value.
std::string ReplaceAllNoCase(const std::string& Text, const std::string& Pattern, const std::string& Value) {
  // An empty pattern returns Text unchanged, so a match can never add Value without moving i
  // forward.
  if (Pattern.empty()) return Text;
  std::string out;
  std::size_t i = 0;
  while (i < Text.size()) {
    if (Text.size() - i >= Pattern.size() && SameCloudName(std::string_view(Text).substr(i, Pattern.size()), Pattern)) {
      out += Value;
      i += Pattern.size();
    } else {
      out += Text[i++];
    }
  }
  return out;
}

std::string ApplicationTitle() {
  auto name = QCoreApplication::applicationName().toStdString();
  // rfind at position 0 is a prefix test; any application name not starting with "Velmo." gives
  // the fixed title.
  return name.empty() || name.rfind("Velmo.", 0) != 0 ? std::string("Velmo Drive") : name;
}

}  // namespace

// ---- TLiteDrive ---------------------------------------------------------------------

TLiteDrive::TLiteDrive(const std::string& ADriveLetter, const std::string& ADriveLabel,
                       const std::string& ADriveFolder) {
  // Goes through the setters so that constructor arguments are normalised exactly like later
  // edits.
  SetDriveLetter(ADriveLetter);
  SetDriveLabel(ADriveLabel);
  SetDriveFolder(ADriveFolder);
}

std::string TLiteDrive::DriveLetter() const {
  std::lock_guard lock(FNamesLock);
  return FDriveLetter;
}

std::string TLiteDrive::DriveLabel() const {
  std::lock_guard lock(FNamesLock);
  return FDriveLabel;
}

std::string TLiteDrive::DriveFolder() const {
  std::lock_guard lock(FNamesLock);
  return FDriveFolder;
}

void TLiteDrive::SetDriveLetter(const std::string& Value) {
  std::lock_guard lock(FNamesLock);
  // Compares the raw value but stores the stripped one.
  if (Value != FDriveLetter) FDriveLetter = StripBackslashes(Value);
}

void TLiteDrive::SetDriveLabel(const std::string& Value) {
  std::lock_guard lock(FNamesLock);
  if (Value != FDriveLabel) FDriveLabel = Value.empty() ? std::string("Velmo Drive") : Value;
  // Needed for an empty Value on a fresh object: both strings are empty, so the comparison above
  // skips the assignment, and this line puts the default in.
  if (FDriveLabel.empty()) FDriveLabel = "Velmo Drive";
}

void TLiteDrive::SetDriveFolder(const std::string& Value) {
  std::lock_guard lock(FNamesLock);
  if (Value == FDriveFolder) return;
  // Example: " \Docs\Team/ " is trimmed, its slash becomes a backslash, and the outer backslashes
  // go, giving "Docs\Team".
  std::string folder = ascii::trim_blanks(Value);
  std::replace(folder.begin(), folder.end(), '/', '\\');
  FDriveFolder = StripBackslashes(folder);
}

// ---- names ----------------------------------------------------------------------------

const std::vector<std::string>& DeniedProcesses() {
  // A function-local static, built once on first use; since C++11 that first initialisation is
  // safe across threads.
  static const std::vector<std::string> names = {
      // Windows indexers, virus scanners and sync clients.
      "SearchIndexer.exe", "SearchFilterHost.exe", "SearchProtocolHost.exe", "MsMpEng.exe", "msseces.exe",
      "ALMon.exe", "AvastSvc.exe", "rtvscan.exe", "navapsvc.exe", "Navw32.exe", "SavMain.exe", "SavProgress.exe",
      "SavService.exe", "Dropbox.exe", "cmigrate.exe", "ntrtscan.exe", "ecls.exe", "egui.exe", "ekrn.exe",
      "vmtoolsd.exe", "flcdlock.exe", "HPFSService.exe", "DpAgent.exe", "CORESHREDDER.exe", "NisSrv.exe", "NS.exe",
      "RapportInjService_x64.exe", "SSDMonitor.exe", "LMS.exe", "UNS.exe", "epsecurityservice.exe",
      "ByteFence.exe", "WRSA.exe", "RepWSC.exe", "AGSService.exe", "AGMService.exe", "SecurityHealthService.exe",
      "RepUtils.exe", "SearchUI.exe", "smartscreen.exe", "Video.UI.exe", "BoxSync.exe", "OneDrive.exe",
      "BoxSyncMonitor.exe", "RepUx.exe", "ir_agent.exe", "CoreSync.exe", "WUDFHost.exe",
      // Their Linux counterparts: desktop file indexers and virus scanners.
      "tracker-miner-fs", "tracker-miner-fs-3", "tracker-extract", "tracker-extract-3", "baloo_file",
      "baloo_file_extractor", "baloorunner", "localsearch-3", "clamd", "clamscan", "clamdscan", "clamonacc",
      "updatedb", "updatedb.mlocate", "updatedb.plocate"};
  return names;
}

bool IsAcceptableItemName(const std::string& Name) {
  if (Name.empty() || Name == "." || Name == ".." || Name.size() > 255) return false;
  // The string is built with an explicit length of 3 so that the embedded NUL is one of the
  // searched characters.
  return Name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::int64_t FileIndexOf(const std::string& Id) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(Id.data(), Id.data() + Id.size(), value);
  // Any leftover text, an empty string, an overflow or a negative value gives 0: "123" gives 123,
  // while "12a", "" and "-5" give 0.
  if (error != std::errc() || end != Id.data() + Id.size() || value < 0) return 0;
  return value;
}

// ---- TDrive -----------------------------------------------------------------------------

TDrive::TDrive(const std::string& ADriveLetter, const std::string& ADriveLabel, const std::string& ADriveFolder,
               std::shared_ptr<const TDriveOptions> Options)
    : TLiteDrive(ADriveLetter, ADriveLabel, ADriveFolder),
      FServerLocks(MakeServerLockQueue()),
      FRefreshPolls(MakeFolderRefreshPolls()),
      FContent(MakeFileContentState()),
      FRechecks(MakeDocumentRechecks()),
      FListingsUnderway(MakeListingsUnderway()),
      FOptions(Options ? std::move(Options) : std::make_shared<TDriveOptions>()),
      FStrayDeletes(std::make_unique<TStrayItemDeletes>(TStrayItemDeletes::TOptions{
          [](const std::string& Id) {
            // Each stray delete makes its own client; an empty result means success, otherwise the
            // client's last status is passed back.
            TTarvik client;
            return client.DeleteFile(Id) ? std::string() : client.LastStatus();
          },
          [this](const std::string& Text, bool IsError) { LogLine(Text, IsError ? "queue.error" : "queue", IsError); }})),
      FUnsettled(std::make_unique<TUnsettledChanges>(TUnsettledChanges::TOptions{
          [this](const std::string& Text, bool IsError) { LogLine(Text, IsError ? "change.error" : "change", IsError); }})) {}

TDrive::~TDrive() {
  // Unmount's exceptions are swallowed because a destructor must not throw.
  try {
    Unmount();
  } catch (...) {
  }
}

std::shared_ptr<const TDriveOptions> TDrive::Options() const {
  std::lock_guard lock(FOptionsLock);
  // Returns the shared pointer under the lock, so callers keep a consistent snapshot even if
  // SetOptions swaps in new options.
  return FOptions;
}

void TDrive::SetOptions(std::shared_ptr<const TDriveOptions> Value) {
  std::lock_guard lock(FOptionsLock);
  // A null value becomes default options, so Options() never returns null.
  FOptions = Value ? std::move(Value) : std::make_shared<TDriveOptions>();
}

std::string TDrive::CloudFolder() const {
  std::lock_guard lock(FOptionsLock);
  return FCloudFolder;
}

std::string TDrive::ShareName() const {
  // A drive on the account's root gets the fixed share name "Tarvik".
  if (DriveFolder().empty()) return "Tarvik";
  std::string profile = std::filesystem::path(platform::folders::home()).filename().string();
  if (profile.empty()) profile = LockSession()->UserInfo.Id;
  // Home folder name, a dash, then the first character of the letter: home "/home/u1" with letter
  // "S:" gives "u1-S". A home path with no last name, such as "/", falls back to the session's
  // user id.
  return profile + "-" + DriveLetter().substr(0, 1);
}

std::string TDrive::MountingPoint() const { return DriveLetter() + ";Velmo;" + ShareName(); }

std::string TDrive::MountFolder() const {
  std::string root = Options()->MountRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/" + DriveLetter().substr(0, 1);
}

TCloudFilePtr TDrive::RootFolder() const {
  std::lock_guard lock(FTreeLock);
  return FRootFolder;
}

bool TDrive::FindCloudFile(const std::string& Path, TCloudFilePtr& Node) const {
  // Reads FRootFolder without locking; the caller must already hold FTreeLock.
  return FindCloudFileIn(FRootFolder, Path, Node);
}

bool TDrive::FindParentFolder(const std::string& Path, TCloudFilePtr& Node) const {
  return FindParentFolderIn(FRootFolder, Path, Node);
}

bool TDrive::FindFolderOrParent(const std::string& Path, TCloudFilePtr& Node) const {
  return FindFolderOrParentIn(FRootFolder, Path, Node);
}

std::string TDrive::TreeSpelling(const std::string& Path, bool KeepLastName) const {
  std::lock_guard lock(FTreeLock);
  return SpellLikeTree(FRootFolder, Path, KeepLastName);
}

void TDrive::LogLine(const std::string& Text, const std::string& Tag, bool IsError) const {
  if (Options()->LoggingEnabled) WriteLog(Text, Tag, IsError);
}

void TDrive::Notify(const std::string& Text, TNotifyType Kind) const {
  auto options = Options();
  // Without a notification callback the text is logged, and only neOtherError counts as an error.
  if (options->ShowNotification) options->ShowNotification(Text, Kind);
  else WriteLog(Text, "notification", Kind == neOtherError);
}

void TDrive::NotifyChange(const std::string& Path, fskit::ChangeAction Action) const {
  if (!FFileSystem) return;
  FFileSystem->notify_directory_change(Path, Action);
  // Only content and metadata changes reach the file's other spellings; other actions are told for
  // Path alone.
  if (Action != fskit::ChangeAction::Modified && Action != fskit::ChangeAction::MetaDataModified) return;
  std::vector<std::string> others;
  {
    std::lock_guard lock(FSpellingsLock);
    // The spellings are copied under FSpellingsLock, and the kit is called after the lock is
    // released.
    if (auto it = FSpellings.find(Path); it != FSpellings.end()) others = it->second;
  }
  for (const auto& other : others) FFileSystem->notify_directory_change(other, Action);
}

void TDrive::NotifyContentReplaced(const std::string& Path) const {
  if (!FFileSystem) return;
  // Asks for Path first; the recorded spellings are checked only if Path itself holds nothing.
  bool held = FFileSystem->kernel_may_hold_content(Path);
  if (!held) {
    std::vector<std::string> others;
    {
      std::lock_guard lock(FSpellingsLock);
      if (auto it = FSpellings.find(Path); it != FSpellings.end()) others = it->second;
    }
    held = std::any_of(others.begin(), others.end(),
                       [&](const std::string& other) { return FFileSystem->kernel_may_hold_content(other); });
  }
  // A file the kernel never got content of needs no notice: its size and times stay, and
  // the notice would make the kernel ask for them again.
  if (held) NotifyChange(Path, fskit::ChangeAction::Modified);
}

void TDrive::NoteSpelling(const std::string& Path) {
  // TreeSpelling takes and releases FTreeLock before FSpellingsLock is taken, so the two locks are
  // never held together.
  const std::string tree = TreeSpelling(Path);
  if (tree == Path) return;
  std::lock_guard lock(FSpellingsLock);
  auto& spellings = FSpellings[tree];
  // Duplicates are ignored, and at most 16 spellings are kept per tree path; further spellings are
  // dropped.
  if (std::find(spellings.begin(), spellings.end(), Path) == spellings.end() && spellings.size() < 16)
    spellings.push_back(Path);
}

void TDrive::NotifyOtherSpellings(const std::string& Path) const {
  std::vector<std::string> targets;
  {
    std::lock_guard lock(FSpellingsLock);
    // Returns early, without taking FTreeLock, when no spelling has ever been noted.
    if (FSpellings.empty()) return;
  }
  const std::string tree = TreeSpelling(Path);
  {
    std::lock_guard lock(FSpellingsLock);
    auto it = FSpellings.find(tree);
    if (it == FSpellings.end()) return;
    targets = it->second;
  }
  // The tree's own spelling is told as well; the loop skips only Path, whose writer already sees
  // the change.
  targets.push_back(tree);
  for (const auto& target : targets)
    if (target != Path && FFileSystem) FFileSystem->notify_directory_change(target, fskit::ChangeAction::Modified);
}

void TDrive::ServerSilenceChanged(bool Silent) {
  if (!Silent) {
    LogLine("The server answers again", "server.answers");
    // Once the server answers again, changes whose outcome was unknown are read back.
    SettleUnsettledChanges();
    return;
  }
  LogLine("The server does not answer: files kept on this computer are served without it", "server.silent", true);
  Notify("The server does not answer. Files kept on this computer can still be opened and changed; the changes are "
         "uploaded when it answers again.",
         neOtherError);
}

bool TDrive::ProgramEnding() const {
  auto options = Options();
  // An unset Terminating callback means the program is not ending.
  return options->Terminating && options->Terminating();
}

void TDrive::Mount() {
  if (FIsMounted) return;
  auto options = Options();
  // An existing kit object is reused; a failed mount below resets it, so the next Mount makes a
  // new one.
  if (!FFileSystem) FFileSystem = std::make_unique<fskit::FileSystem>(*this);
  // Resumed here because Unmount stops downloads and refresh polls.
  ResumeDownloads();
  ResumeFolderRefreshPolls();

  // The remote folder of this mount: the template stays as configured, so the next
  // user's mount gets that user's folder.
  {
    std::string user = LockSession()->UserInfo.UserName;
    const std::string folder = DriveFolder();
    std::lock_guard lock(FOptionsLock);
    // The result goes into FCloudFolder only, so DriveFolder keeps "%CloudUserName%" for the next
    // user.
    FCloudFolder = ReplaceAllNoCase(folder, "%CloudUserName%", user);
  }
  const std::string cloudFolder = CloudFolder();

  {
    std::lock_guard lock(FTreeLock);
    // An existing root is emptied in place instead of being replaced.
    if (FRootFolder) FRootFolder->Clear();
    else FRootFolder = TCloudFile::Create("\\", true);
    // Id "0" marks the account's root; a configured folder leaves the id empty until its remote id
    // is resolved.
    FRootFolder->SetId(cloudFolder.empty() ? "0" : "");
    // All three times get the same value, truncated to a whole second.
    const TDateTime now = WholeSecond(NowUTC());
    FRootFolder->SetCreationTime(now);
    FRootFolder->SetLastAccessTime(now);
    FRootFolder->SetLastWriteTime(now);
    FRootFolder->SetFileAttributes(fskit::kAttributeDirectory | fskit::kAttributeNotContentIndexed);
    FRootFolder->TimeLoaded = 0;
  }

  const std::string letter = DriveLetter();
  const std::string share = ShareName();
  const std::string folderPart = cloudFolder.empty() ? std::string() : "cloud folder " + cloudFolder + " as ";
  LogLine("Creating storage for " + letter, "mount");

  // Denied processes are checked by the kit from the first request on.
  LogLine("Adding denied processes for " + letter, "mount");
  try {
    // A failure here is logged and the mount goes on without the denied list.
    for (const auto& name : DeniedProcesses()) FFileSystem->add_denied_process(name);
    LogLine("Added denied processes for " + letter, "mount");
  } catch (...) {
    LogLine("Failed adding denied processes for " + letter, "mount");
  }

  // The label as the desktop would read it for this share.
  try {
    // A failed write of the label is ignored and does not stop the mount.
    RegWriteString(platform::Registry::CurrentUser,
                   "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\##Velmo#" + share + "\\",
                   "_LabelFromReg", DriveLabel());
  } catch (...) {
  }
  LogLine("Mounting " + folderPart + letter + " to " + share, "mount");

  fskit::MountOptions mountOptions;
  mountOptions.mount_folder = MountFolder();
  mountOptions.fs_name = letter + ";Velmo;" + share;
  mountOptions.file_system_name = kFileSystemName;
  mountOptions.thread_pool_size = 24;
  // Callbacks are not serialised, so Provider methods run concurrently on the 24 pool threads and
  // must take their own locks.
  mountOptions.serialize_callbacks = false;
  mountOptions.call_all_open_close = true;
  mountOptions.metadata_cache = options->KernelMetadataCache;
  mountOptions.file_cache = options->KernelFileCache;
  mountOptions.volume_label = VolumeLabel();
  mountOptions.volume_serial = VolumeSerial();
  try {
    FFileSystem->mount(mountOptions);
  } catch (const fskit::Error& e) {
    const std::string message = e.what();
    // A missing FUSE is fatal: the error text is shown, the kit object is dropped, and EndProgram
    // runs when it is set.
    if (e.code() == fskit::kErrorFileNotFound) {
      // No FUSE: the storage cannot be made at all.
      LogLine("Failed creating storage for " + letter + ": " + std::to_string(e.code()) + message, "mount");
      const std::string text = "Could not create the storage.\r\r" + message + ".\r\rPlease install the " +
                               ApplicationTitle() + " properly.";
      if (options->ShowErrorMessage) options->ShowErrorMessage(text);
      else WriteLog(text, "mount", true);
      FFileSystem.reset();
      if (options->EndProgram) options->EndProgram();
      return;
    }
    // Other mount errors only notify; an existing mount gets its own message.
    if (e.code() == fskit::kErrorAlreadyExists)
      Notify("Could not mount " + letter.substr(0, 1) + ". The drive already exists.", neCommon);
    else
      Notify(message, neCommon);
    FFileSystem.reset();
    LogLine("Failed mounting " + folderPart + letter + " to " + share + ": " + std::to_string(e.code()) + message,
            "mount", true);
    return;
  }
  LogLine("Created storage for " + letter, "mount");
  // Marked mounted only after the kit mount succeeded, and only then is reachability watched.
  FIsMounted = true;
  ServerReachability().Attach(this, [this](bool Silent) { ServerSilenceChanged(Silent); });
  LogLine("Mounted " + folderPart + letter + " to " + share, "mount");
}

void TDrive::Unmount() {
  // The lock queue and unsettled-change settling stop first, because both work on the tree freed
  // below.
  FServerLocks->Stop();
  FUnsettled->Stop();
  ServerReachability().Detach(this);
  FIsMounted = false;
  // Polls and downloads stop before the kit unmounts, so no refresh or download touches a vanished
  // mount.
  StopFolderRefreshPolls();
  StopDownloads();
  if (FFileSystem) {
    try {
      // Unmount errors are ignored, so the rest of the teardown still runs.
      FFileSystem->unmount();
    } catch (...) {
    }
    FFileSystem.reset();
  }
  TCloudFilePtr root;
  {
    std::lock_guard lock(FTreeLock);
    // The root is swapped out under FTreeLock, so RootFolder() returns null from here on.
    root.swap(FRootFolder);
  }
  {
    std::lock_guard lock(FSpellingsLock);
    FSpellings.clear();
  }
  // Freed outside the lock: nodes still held by someone stay valid for them.
  root.reset();
}

// The atom is named from the current letter, "S:=VelmoDrive" for "S:".
void TDrive::mounted() { FDriveAtom = platform::atoms::add(AtomName()); }

void TDrive::unmounted() {
  auto atom = FDriveAtom.exchange(0);
  // exchange makes sure only one caller removes the atom; when removal fails, the atom is put back
  // so a later call can try again.
  if (atom != 0 && !platform::atoms::remove(atom)) FDriveAtom = atom;
}

fskit::VolumeSize TDrive::volume_size() {
  fskit::VolumeSize size;
  // Sizes come from the file system holding the cache folder, where copies are stored.
  std::string folder = Options()->CacheFolder;
  struct statvfs st {};
  // With no cache folder, or when statvfs fails, the default-constructed size is returned.
  if (!folder.empty() && ::statvfs(folder.c_str(), &st) == 0) {
    // Counts multiply by the fragment size: 1000 blocks of 4096 bytes give 4,096,000. The free
    // figure uses f_bavail, the space open to unprivileged users, rather than f_bfree.
    size.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    size.free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }
  return size;
}
