// Mounting and unmounting a drive: the mount folder, libfuse's session and loop thread,
// and the clean-up of what is still open at the end.
#include "fskit_impl.h"

#include "fskit_module.h"
#include "program_search.h"

#include <poll.h>

extern char** environ;

namespace platform::fskit {

// The largest read request whose reply libfuse can splice: it puts the reply (header and
// data) into a pipe of its worker, which an unprivileged process cannot grow beyond
// /proc/sys/fs/pipe-max-size (1 MiB by default, power-of-two pages), and it asks for three
// pages more than the reply. A larger reply falls back to a fresh buffer per request,
// slower than no splice at all. Capped at the kernel's usual 1 MiB.
unsigned max_read_size() {
  static const unsigned size = [] {
    const long page = sysconf(_SC_PAGESIZE);
    long pipe_max = 1 << 20;
    if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
      long value = 0;
      if (std::fscanf(f, "%ld", &value) == 1 && value > 0) pipe_max = value;
      std::fclose(f);
    }
    long pages = 1;
    while (pages * 2 * page <= std::min<long>(pipe_max, 1 << 20)) pages *= 2;
    return static_cast<unsigned>(std::max(pages - 4, 4L) * page);
  }();
  return size;
}

namespace {

// "," separates mount options and "\" escapes in libfuse's option parser.
std::string escape_option(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Ends the mount at folder: at once, or with lazy when it is busy. Quiet: errors only
// show in the result.
bool unmount_folder(const std::string& folder, bool lazy) {
  if (geteuid() == 0) {
    if (umount2(folder.c_str(), lazy ? MNT_DETACH : 0) == 0) return true;
    if (errno != EPERM) return false;
  }
  auto fusermount = find_fusermount(program_search_path());
  if (!fusermount) return false;
  std::vector<std::string> args = {*fusermount, "-u", "-q"};
  if (lazy) args.push_back("-z");
  args.push_back("--");
  args.push_back(folder);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void FileSystem::mount(const MountOptions& options) {
  auto& s = *impl_;
  std::lock_guard lock(s.mount_mutex);
  if (s.session) throw Error(kErrorAlreadyExists, "this file system is mounted already");
  const std::string& folder = options.mount_folder;
  if (folder.empty()) throw Error(kErrorInvalidParameter, "no mount folder");

  struct stat st {};
  // A mount left behind by a process that ended answers ENOTCONN: detach it first.
  if (::stat(folder.c_str(), &st) != 0 && errno == ENOTCONN) unmount_folder(folder, true);
  bool created = false;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    created = std::filesystem::create_directories(folder, ec);
    if (ec) throw Error(windows_error_from_errno(ec.value()), "cannot create " + folder + ": " + ec.message());
  }
  auto forget_folder = [&] {
    if (created) ::rmdir(folder.c_str());
  };
  struct stat here {}, above {};
  if (::stat(folder.c_str(), &here) != 0 || !S_ISDIR(here.st_mode)) {
    forget_folder();
    throw Error(kErrorInvalidParameter, folder + " is not a folder");
  }
  if (::stat((folder + "/..").c_str(), &above) == 0 && above.st_dev != here.st_dev) {
    throw Error(kErrorAlreadyExists, "something is mounted at " + folder + " already");
  }

  s.options = options;
  s.owner = Owner{::getuid(), ::getgid()};
  s.options.thread_pool_size = std::clamp(options.thread_pool_size, 1, kMaxThreads);
  if (s.options.file_system_name.empty()) s.options.file_system_name = "VelmoFS";
  std::string fs_name = options.fs_name.empty() ? std::string("velmo") : options.fs_name;
  std::string mount_options =
      "fsname=" + escape_option(fs_name) + ",subtype=" + escape_option(s.options.file_system_name);
  // The kernel would send reads of 1 MiB, which libfuse cannot splice (see max_read_size).
  const unsigned max_read = max_read_size();
  mount_options += ",max_read=" + std::to_string(max_read);
  std::string program = "velmo";
  std::string dash_o = "-o";
  char* argv[] = {program.data(), dash_o.data(), mount_options.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  auto ops = Impl::operations();
  s.nodes.clear();
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, &s);
  fuse_opt_free_args(&args);
  if (!se) {
    forget_folder();
    throw Error(kErrorInternal, "cannot start a FUSE session");
  }
  errno = 0;
  if (fuse_session_mount(se, folder.c_str()) != 0) {
    int error = errno;
    fuse_session_destroy(se);
    forget_folder();
    throw Error(error ? windows_error_from_errno(error) : kErrorInternal,
                "cannot mount " + folder + (error ? ": " + std::string(std::strerror(error)) : std::string()));
  }
  s.session = se;
  s.stopping = false;
  s.created_folder = created;
  {
    std::lock_guard loop_lock(s.loop_mutex);
    s.loop_ended = false;
  }
  {
    std::lock_guard notifier_lock(s.notifier_mutex);
    s.notifier = std::make_shared<Notifier>([&s](const std::string& path, ChangeAction action) { s.deliver(path, action); });
  }
  try {
    s.provider.mounted();
  } catch (...) {
  }
  s.provider_mounted = true;
  int threads = s.options.serialize_callbacks ? 1 : s.options.thread_pool_size;
  s.loop = std::thread([&s, threads] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    fuse_loop_cfg_set_max_threads(config, threads);
    fuse_session_loop_mt(s.session, config);
    fuse_loop_cfg_destroy(config);
    std::lock_guard loop_lock(s.loop_mutex);
    s.loop_ended = true;
    s.loop_changed.notify_all();
  });
}

void FileSystem::unmount() {
  auto& s = *impl_;
  if (Impl::inside_handler) throw Error(kErrorInternal, "unmount from inside a handler would wait for itself");
  std::lock_guard lock(s.mount_mutex);
  if (!s.session) return;
  const std::string folder = s.options.mount_folder;

  std::shared_ptr<Notifier> notifier;
  {
    std::lock_guard notifier_lock(s.notifier_mutex);
    notifier = s.notifier;
  }
  if (notifier) notifier->stop();

  bool ended;
  {
    std::lock_guard loop_lock(s.loop_mutex);
    ended = s.loop_ended;
  }
  if (!ended) {
    if (unmount_folder(folder, false)) {
      // The kernel ended the connection: the workers see it and the loop returns.
      fuse_session_exit(s.session);
    } else {
      // Busy: detach lazily. The connection lives on for the open files, so one request
      // through a path handle reaches a worker, which ends the loop once it answered.
      int handle = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      s.stopping = true;
      unmount_folder(folder, true);
      if (handle >= 0) {
        struct statfs ignored {};
        ::fstatfs(handle, &ignored);
        ::close(handle);
      } else {
        fuse_session_exit(s.session);
      }
    }
  }
  // Returns once every worker has finished its handler.
  if (s.loop.joinable()) s.loop.join();
  // libfuse frees its copy of the mount folder only in its own unmount, which unmounts by
  // path unless the connection has ended: called only then (not after a busy unmount).
  pollfd device{fuse_session_fd(s.session), 0, 0};
  if (::poll(&device, 1, 0) == 1 && (device.revents & POLLERR)) fuse_session_unmount(s.session);
  // Closing the device aborts what the kernel still holds: later calls on files that
  // stayed open fail instead of waiting for us.
  fuse_session_destroy(s.session);
  s.session = nullptr;

  std::vector<DirHandle*> dirs;
  std::vector<FileHandle*> files;
  {
    std::lock_guard handles_lock(s.handles_mutex);
    dirs.assign(s.dirs.begin(), s.dirs.end());
    files.assign(s.files.begin(), s.files.end());
  }
  for (auto* dir : dirs) s.release_dir(dir);
  for (auto* file : files) s.release_file(file);
  if (s.provider_mounted) {
    s.provider_mounted = false;
    try {
      s.provider.unmounted();
    } catch (...) {
    }
  }
  {
    std::lock_guard notifier_lock(s.notifier_mutex);
    s.notifier.reset();
  }
  s.nodes.clear();
  if (s.created_folder) ::rmdir(folder.c_str());
  s.created_folder = false;
}

}  // namespace platform::fskit
