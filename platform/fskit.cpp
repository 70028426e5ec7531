#define FUSE_USE_VERSION 312

#include "fskit.h"

#include "fskit_module.h"
#include "fskit_nodes.h"
#include "fskit_notifier.h"
#include "processes.h"
#include "program_search.h"
#include "text_case.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <fcntl.h>
#include <filesystem>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <mutex>
#include <shared_mutex>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

extern char** environ;

namespace platform::fskit {

namespace {

constexpr const char* kIndexXattr = "user.velmo.fileindex";
constexpr const char* kAttributesXattr = "user.velmo.attributes";
constexpr uint64_t kSyntheticInodeBase = 0x4000000000000000ULL;
constexpr int kMaxThreads = 24;
constexpr size_t kMaxNameBytes = 255;  // NAME_MAX

// What the running handler's request says about its caller.
struct RequestScope;
thread_local RequestScope* current_request = nullptr;

struct RequestScope {
  explicit RequestScope(pid_t caller, const std::string* recorded = nullptr) : pid(caller), recorded_name(recorded) {
    previous = current_request;
    current_request = this;
  }
  ~RequestScope() { current_request = previous; }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  pid_t pid;
  const std::string* recorded_name;  // the name recorded at flush, for closes
  RequestScope* previous;
};

// Names that cannot be created: "\" is the drive's separator, so "a\b" would be two names.
bool name_has_backslash(const char* name) { return std::strchr(name, '\\') != nullptr; }

// Entries a listing may show: one component, nothing the kernel or the paths would
// misread, and no longer than a Linux name may be (a longer one could be neither opened
// nor copied to a local disk).
bool listable_name(const std::string& name) {
  return !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// A name from the provider for the log: control bytes escaped, long ones cut.
std::string loggable(const std::string& name) {
  std::string out;
  for (unsigned char c : name.substr(0, 80)) {
    if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (name.size() > 80) out += "...";
  return out;
}

uint64_t synthetic_inode(const std::string& path) {
  uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return kSyntheticInodeBase | (hash & (kSyntheticInodeBase - 1));
}

uint64_t inode_of(const FileInfo& info, const std::string& path) {
  return info.file_index > 0 ? static_cast<uint64_t>(info.file_index) : synthetic_inode(path);
}

timespec to_timespec(Time time) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

Time from_timespec(const timespec& ts) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

struct stat to_stat(const FileInfo& info, const std::string& path) {
  struct stat st {};
  bool read_only = (info.attributes & kAttributeReadOnly) != 0;
  st.st_ino = inode_of(info, path);
  if (info.is_directory()) {
    st.st_mode = S_IFDIR | (read_only ? 0555 : 0755);
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | (read_only ? 0444 : 0644);
    st.st_nlink = 1;
    st.st_size = info.size;
    st.st_blocks = (std::max(info.allocation_size, info.size) + 511) / 512;
  }
  st.st_uid = getuid();
  st.st_gid = getgid();
  st.st_blksize = 4096;
  st.st_atim = to_timespec(info.last_access_time);
  st.st_mtim = to_timespec(info.last_write_time);
  st.st_ctim = to_timespec(info.last_write_time);
  return st;
}

uint32_t access_of(int flags) {
  uint32_t access = kAccessReadAttributes;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: access |= kAccessReadData; break;
    case O_WRONLY: access |= kAccessWriteData | kAccessWriteAttributes; break;
    default: access |= kAccessReadData | kAccessWriteData | kAccessWriteAttributes; break;
  }
  if (flags & O_APPEND) access |= kAccessAppendData;
  return access;
}

bool wants_write(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC); }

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

// One open file handle (fuse_file_info::fh of a file).
struct FileHandle {
  explicit FileHandle(std::shared_ptr<Node> n) : node(std::move(n)) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  const std::shared_ptr<Node> node;
  // Guards flush_process. A leaf.
  std::mutex mutex;
  std::string flush_process;  // who closed it last (FUSE gives no pid at release)
};

// One open directory handle with its enumeration (fuse_file_info::fh of a directory).
struct DirHandle {
  explicit DirHandle(std::shared_ptr<Node> n) : node(std::move(n)) {}
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;

  const std::shared_ptr<Node> node;
  // Guards the enumeration state below; held while enumerate_directory runs. Taken
  // before the table's mutex.
  std::mutex mutex;
  Context enumeration;
  bool enumerated = false;          // the provider has seen this enumeration
  std::vector<DirEntry> entries;    // the listing as of the last pass from offset 0
};

struct FileSystem::Impl {
  explicit Impl(Provider& p) : provider(p) {}

  Provider& provider;
  NodeTable nodes;

  // Serialises mount and unmount. The outermost lock of the kit.
  std::mutex mount_mutex;
  MountOptions options;
  std::atomic<fuse_session*> session{nullptr};  // set before the loop starts, cleared after it ended
  std::shared_ptr<Notifier> notifier;  // guarded by notifier_mutex
  std::thread loop;
  bool created_folder = false;
  bool provider_mounted = false;
  // Set by unmount before it wakes a worker with a statfs request: that worker ends the
  // loop after answering (libfuse drops, unanswered, what it reads once the session is
  // marked exited, so the flag cannot be set before).
  std::atomic<bool> stopping{false};

  // Guards loop_ended. A leaf.
  std::mutex loop_mutex;
  std::condition_variable loop_changed;
  bool loop_ended = false;

  // Guards denied. A leaf.
  mutable std::mutex denied_mutex;
  std::vector<std::string> denied;  // case-folded executable names

  // Guards the notifier pointer (not its queue). Taken before the notifier's own lock.
  std::mutex notifier_mutex;

  // Guards files and dirs (every handle not yet released). A leaf.
  std::mutex handles_mutex;
  std::unordered_set<FileHandle*> files;
  std::unordered_set<DirHandle*> dirs;

  double timeout() const { return options.metadata_cache ? 1.0 : 0.0; }

  // ---- helpers -----------------------------------------------------------------

  bool is_denied(pid_t pid) const {
    std::vector<std::string> names;
    {
      std::lock_guard lock(denied_mutex);
      if (denied.empty()) return false;
      names = denied;
    }
    // The caller and its ancestors: a denied program's children are denied too.
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
      auto name = fold_case(processes::executable_name(pid));
      if (!name.empty() && std::find(names.begin(), names.end(), name) != names.end()) return true;
      pid = processes::parent_pid(pid);
    }
    return false;
  }

  std::shared_ptr<Node> node_of(fuse_ino_t ino) {
    auto node = nodes.get(ino);
    if (!node) throw Error(kErrorFileNotFound);
    return node;
  }

  std::optional<FileInfo> info_of(const std::string& path) {
    auto info = provider.get_file_info(path);
    if (!info && path == "\\") {
      // The root always exists, whatever the provider knows about it.
      FileInfo root;
      root.attributes = kAttributeDirectory;
      return root;
    }
    return info;
  }

  std::optional<FileInfo> info_of(fuse_ino_t ino) { return info_of(*node_of(ino)); }

  // The information of node's own item: what a detached item was, nothing for an item
  // deleted or replaced while closed, else what the provider says about its path.
  std::optional<FileInfo> info_of(Node& node) {
    {
      std::lock_guard lock(node.context_mutex);
      if (node.detached) return node.detached_info;
    }
    if (!nodes.is_linked(node)) return std::nullopt;
    return info_of(nodes.path(node));
  }

  Context context_of(Node& node) {
    std::lock_guard lock(node.context_mutex);
    return node.context;
  }

  // Where requests through a handle of node go: the item's path and the file's context.
  struct Reach {
    std::string path;
    Context context;
  };
  // nullopt for a detached item that the provider cannot serve. Called with the node's
  // io_mutex held (shared), so that the answer stays true while the request runs.
  std::optional<Reach> reach(Node& node) {
    {
      std::lock_guard lock(node.context_mutex);
      if (node.detached) {
        if (!node.detached_served) return std::nullopt;
        return Reach{node.detached_path, node.context};
      }
    }
    return Reach{nodes.path(node), context_of(node)};
  }

  // The path that names node's item for its handles: the one it had when detached.
  std::string handle_path(Node& node) {
    {
      std::lock_guard lock(node.context_mutex);
      if (node.detached) return node.detached_path;
    }
    return nodes.path(node);
  }

  // node's item (at path, with info) has just lost its name: deleted, or replaced by a
  // rename. Its open handles keep reaching it alone. Called with the node's io_mutex held
  // exclusively, after the table unlinked it.
  void detach(Node& node, const std::string& path, const FileInfo& info) {
    std::lock_guard open_lock(node.open_mutex);
    Context context;
    {
      std::lock_guard lock(node.context_mutex);
      if (node.handles == 0 || node.detached) return;  // nothing open: nothing to keep
      context = node.context;
    }
    bool served = false;
    if (!info.is_directory()) {
      try {
        served = provider.file_detached(path, context);
      } catch (...) {
        served = false;
      }
    }
    std::lock_guard lock(node.context_mutex);
    node.context = context;
    node.detached = true;
    node.detached_served = served;
    node.detached_path = path;
    node.detached_info = info;
  }

  // Reports one more open of node and returns the file's context. Called with the
  // node's open_mutex held.
  Context open_locked(Node& node, const std::string& path, uint32_t access) {
    Context context = context_of(node);
    int handles;
    {
      std::lock_guard lock(node.context_mutex);
      handles = node.handles;
    }
    if (options.call_all_open_close || handles == 0) provider.open_file(path, access, context);
    std::lock_guard lock(node.context_mutex);
    node.context = context;
    ++node.handles;
    return context;
  }

  // Reports the close of one handle of node. Never throws.
  void close_node(Node& node, const std::string& path) {
    std::lock_guard open_lock(node.open_mutex);
    Context context = context_of(node);
    bool last;
    {
      std::lock_guard lock(node.context_mutex);
      last = node.handles <= 1;
    }
    if (options.call_all_open_close || last) {
      try {
        provider.close_file(path, context);
      } catch (...) {
        // A close cannot fail for the application; the handle is gone either way.
      }
    }
    std::lock_guard lock(node.context_mutex);
    node.handles = std::max(0, node.handles - 1);
    node.context = last ? nullptr : context;
  }

  void release_file(FileHandle* handle) {
    {
      std::lock_guard lock(handles_mutex);
      if (!files.erase(handle)) return;
    }
    std::string recorded;
    {
      std::lock_guard lock(handle->mutex);
      recorded = handle->flush_process;
    }
    RequestScope scope(0, &recorded);
    {
      std::shared_lock io(handle->node->io_mutex);
      close_node(*handle->node, handle_path(*handle->node));
    }
    delete handle;
  }

  void release_dir(DirHandle* handle) {
    {
      std::lock_guard lock(handles_mutex);
      if (!dirs.erase(handle)) return;
    }
    std::shared_lock io(handle->node->io_mutex);
    auto path = handle_path(*handle->node);
    {
      std::lock_guard lock(handle->mutex);
      if (handle->enumerated) {
        try {
          provider.close_enumeration(path, handle->enumeration);
        } catch (...) {
        }
      }
      handle->enumeration = nullptr;
    }
    close_node(*handle->node, path);
    delete handle;
  }

  // Runs fn with the file's context: the handle's, the context of the file's other open
  // handles, or else inside an open and a close of its own (on Windows every change
  // goes through a handle, and the drive expects a context).
  template <class Fn>
  void with_file_context(Node& node, const std::string& path, bool has_handle, Fn&& fn) {
    if (has_handle) {
      fn(context_of(node));
      return;
    }
    std::unique_lock open_lock(node.open_mutex);
    Context context;
    bool open;
    {
      std::lock_guard lock(node.context_mutex);
      open = node.handles > 0;
      context = node.context;
    }
    if (open) {
      open_lock.unlock();
      fn(context);
      return;
    }
    provider.open_file(path, kAccessWriteData | kAccessWriteAttributes, context);
    try {
      fn(context);
    } catch (...) {
      try {
        provider.close_file(path, context);
      } catch (...) {
      }
      throw;
    }
    try {
      provider.close_file(path, context);
    } catch (...) {
    }
  }

  void fill_entry(fuse_entry_param& entry, const Node& node, const FileInfo& info, const std::string& path) {
    entry = {};
    entry.ino = node.id;
    entry.generation = 1;
    entry.attr = to_stat(info, path);
    entry.attr_timeout = timeout();
    entry.entry_timeout = timeout();
  }

  // Answers a request for the entry name of parent (at path, with info). The reply hands
  // one lookup of the node to the kernel; it is taken back when the reply fails.
  int reply_entry(fuse_req_t req, fuse_ino_t parent, const char* name, const FileInfo& info,
                  const std::string& path) {
    auto node = nodes.add_lookup(parent, name);
    if (!node) return ENOENT;
    fuse_entry_param entry;
    fill_entry(entry, *node, info, path);
    if (fuse_reply_entry(req, &entry) != 0) nodes.forget(node->id, 1);
    return 0;
  }

  void deliver(const std::string& path, ChangeAction action) {
    fuse_session* se = session;
    if (!se) return;
    auto cut = path.find_last_of('\\');
    std::string parent_path = cut == std::string::npos || cut == 0 ? "\\" : path.substr(0, cut);
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    switch (action) {
      case ChangeAction::Added:
      case ChangeAction::Removed:
      case ChangeAction::RenamedOldName:
      case ChangeAction::RenamedNewName:
        if (auto parent = nodes.find_path(parent_path); parent && !name.empty())
          fuse_lowlevel_notify_inval_entry(se, parent->id, name.c_str(), name.size());
        break;
      case ChangeAction::Modified:
        if (auto node = nodes.find_path(path)) fuse_lowlevel_notify_inval_inode(se, node->id, 0, 0);
        break;
      case ChangeAction::MetaDataModified:
        if (auto node = nodes.find_path(path)) fuse_lowlevel_notify_inval_inode(se, node->id, -1, 0);
        break;
    }
  }

  // ---- requests ----------------------------------------------------------------

  static Impl& self(fuse_req_t req) { return *static_cast<Impl*>(fuse_req_userdata(req)); }

  // Runs a request's body: it replies itself and returns 0, or returns the errno to
  // reply with. Exceptions become errno through their Windows code (1359 when none).
  template <class Body>
  static void guarded(fuse_req_t req, Body&& body) {
    inside_handler = true;
    int error;
    try {
      error = body();
    } catch (abi::__forced_unwind&) {
      inside_handler = false;
      throw;
    } catch (const Error& e) {
      error = errno_from_windows_error(e.code());
      if (error == 0) error = EIO;
    } catch (...) {
      error = errno_from_windows_error(kErrorInternal);
    }
    inside_handler = false;
    if (error) fuse_reply_err(req, error);
  }

  static thread_local bool inside_handler;

  static pid_t caller(fuse_req_t req) { return fuse_req_ctx(req)->pid; }

  // Opens one handle (FileHandle or DirHandle) of node with access and registers it in
  // handles (files or dirs) until its release.
  template <class Handle>
  Handle* register_open(std::unordered_set<Handle*>& handles, const std::shared_ptr<Node>& node,
                        const std::string& path, uint32_t access) {
    auto handle = std::make_unique<Handle>(node);
    {
      std::lock_guard open_lock(node->open_mutex);
      open_locked(*node, path, access);
    }
    std::lock_guard lock(handles_mutex);
    handles.insert(handle.get());
    return handle.release();
  }

  // Opens one handle of node for a request; registered until release.
  FileHandle* open_handle(const std::shared_ptr<Node>& node, const std::string& path, int flags) {
    auto* raw = register_open(files, node, path, access_of(flags));
    if (flags & O_TRUNC) {
      try {
        provider.set_end_of_file(path, context_of(*node), 0);
      } catch (...) {
        release_file(raw);
        throw;
      }
    }
    return raw;
  }

  void set_open_flags(fuse_file_info* fi) const {
    fi->direct_io = options.file_cache ? 0 : 1;
    fi->keep_cache = options.file_cache ? 1 : 0;
  }

  static void op_init(void* userdata, fuse_conn_info* conn) {
    (void)userdata;
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // Replies from a provider's local file go to the device by splice (see op_read).
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
    if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
    // Must match the mount option (libfuse checks both).
    conn->max_read = max_read_size();
  }

  static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] {
      if (s.is_denied(scope.pid)) return EACCES;
      if (name_has_backslash(name)) return ENOENT;
      auto path = s.nodes.child_path(parent, name);
      if (!path) return ENOENT;
      auto info = s.provider.get_file_info(*path);
      if (!info) return ENOENT;
      return s.reply_entry(req, parent, name, *info, *path);
    });
  }

  static void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    self(req).nodes.forget(ino, nlookup);
    fuse_reply_none(req);
  }

  static void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    auto& s = self(req);
    for (size_t i = 0; i < count; ++i) s.nodes.forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
  }

  static void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] {
      auto node = s.node_of(ino);
      auto info = s.info_of(*node);
      if (!info) return ENOENT;
      auto st = to_stat(*info, s.handle_path(*node));
      if (!s.nodes.is_linked(*node)) st.st_nlink = 0;  // a deleted or replaced item still open
      fuse_reply_attr(req, &st, s.timeout());
      return 0;
    });
  }

  static void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] {
      auto node = s.node_of(ino);
      std::shared_lock io(node->io_mutex);
      if (!s.nodes.is_linked(*node)) return s.set_detached_attributes(req, *node, attr, to_set);
      auto path = s.nodes.path(*node);
      auto info = s.info_of(path);
      if (!info) return ENOENT;
      bool directory = info->is_directory();
      bool has_handle = fi != nullptr && !directory;
      if (to_set & FUSE_SET_ATTR_SIZE) {
        if (directory) return EISDIR;
        if (info->attributes & kAttributeReadOnly) return EACCES;
        s.with_file_context(*node, path, has_handle,
                            [&](const Context& file) { s.provider.set_end_of_file(path, file, attr->st_size); });
      }
      if (to_set & kTimes) {
        auto change = time_change(attr, to_set);
        if (directory) {
          s.provider.set_file_attributes(path, nullptr, change);
        } else {
          s.with_file_context(*node, path, has_handle,
                              [&](const Context& file) { s.provider.set_file_attributes(path, file, change); });
        }
      }
      // Mode and owner have no Windows counterpart: read-only comes from the provider.
      info = s.info_of(path);
      if (!info) return ENOENT;
      auto st = to_stat(*info, path);
      fuse_reply_attr(req, &st, s.timeout());
      return 0;
    });
  }

  static AttributeChange time_change(const struct stat* attr, int to_set) {
    AttributeChange change;
    auto now = std::chrono::system_clock::now();
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) change.last_access_time = now;
    else if (to_set & FUSE_SET_ATTR_ATIME) change.last_access_time = from_timespec(attr->st_atim);
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) change.last_write_time = now;
    else if (to_set & FUSE_SET_ATTR_MTIME) change.last_write_time = from_timespec(attr->st_mtim);
    return change;
  }

  static constexpr int kTimes = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;

  // setattr of an item that lost its name: only through the context of its open handles,
  // never by its old path. Called with the node's io_mutex held (shared).
  int set_detached_attributes(fuse_req_t req, Node& node, const struct stat* attr, int to_set) {
    auto info = info_of(node);
    if (!info) return ENOENT;  // deleted or replaced while nothing had it open
    if (to_set & (FUSE_SET_ATTR_SIZE | kTimes)) {
      auto target = reach(node);
      if (!target) return ESTALE;
      if (to_set & FUSE_SET_ATTR_SIZE) {
        if (info->is_directory()) return EISDIR;
        provider.set_end_of_file(target->path, target->context, attr->st_size);
        info->size = attr->st_size;
      }
      if (to_set & kTimes) {
        auto change = time_change(attr, to_set);
        provider.set_file_attributes(target->path, info->is_directory() ? nullptr : target->context, change);
        if (change.last_access_time) info->last_access_time = *change.last_access_time;
        if (change.last_write_time) info->last_write_time = *change.last_write_time;
      }
      std::lock_guard lock(node.context_mutex);
      node.detached_info = *info;
    }
    auto st = to_stat(*info, handle_path(node));
    st.st_nlink = 0;
    fuse_reply_attr(req, &st, timeout());
    return 0;
  }

  static void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] {
      if (s.is_denied(scope.pid)) return EACCES;
      auto node = s.node_of(ino);
      std::shared_lock io(node->io_mutex);
      if (!s.nodes.is_linked(*node)) return ENOENT;  // its name reaches another item now
      auto path = s.nodes.path(*node);
      if (wants_write(fi->flags)) {
        auto info = s.info_of(path);
        if (!info) return ENOENT;
        if (info->is_directory()) return EISDIR;
        if (info->attributes & kAttributeReadOnly) return EACCES;
      }
      auto* handle = s.open_handle(node, path, fi->flags);
      fi->fh = reinterpret_cast<uint64_t>(handle);
      s.set_open_flags(fi);
      if (fuse_reply_open(req, fi) != 0) s.release_file(handle);
      return 0;
    });
  }

  static void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] {
      auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
      std::shared_lock io(handle->node->io_mutex);
      auto target = s.reach(*handle->node);
      if (!target) return ESTALE;
      const auto& path = target->path;
      const auto& file = target->context;
      if (auto range = s.provider.read_file_fd(path, file, off, size)) {
        size_t length = std::min(range->size, size);
        if (length == 0 || range->fd < 0) {
          if (range->fd < 0 && length > 0) return EIO;
          fuse_reply_buf(req, nullptr, 0);
          return 0;
        }
        // libfuse splices the pages from the file into the device when it can, and
        // otherwise reads them into a buffer of its own; either way it replies, with
        // an error when the file cannot be read.
        fuse_bufvec data = FUSE_BUFVEC_INIT(length);
        data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
        data.buf[0].fd = range->fd;
        data.buf[0].pos = range->position;
        fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
        return 0;
      }
      thread_local std::vector<char> buffer;
      if (buffer.size() < size) buffer.resize(size);
      size_t got = s.provider.read_file(path, file, off, std::span<char>(buffer.data(), size));
      fuse_reply_buf(req, buffer.data(), std::min(got, size));
      return 0;
    });
  }

  static void op_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, fuse_file_info* fi) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] {
      auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
      std::shared_lock io(handle->node->io_mutex);
      auto target = s.reach(*handle->node);
      if (!target) return ESTALE;
      size_t written = s.provider.write_file(target->path, target->context, off, std::span<const char>(data, size));
      fuse_reply_write(req, std::min(written, size));
      return 0;
    });
  }

  static void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    guarded(req, [&] {
      auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
      // The release that follows the last close carries no pid: remember who closed.
      auto name = processes::executable_name(caller(req));
      if (!name.empty()) {
        std::lock_guard lock(handle->mutex);
        handle->flush_process = name;
      }
      fuse_reply_err(req, 0);
      return 0;
    });
  }

  static void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    inside_handler = true;
    self(req).release_file(reinterpret_cast<FileHandle*>(fi->fh));
    inside_handler = false;
    fuse_reply_err(req, 0);
  }

  // Nothing is held back here: a sync of a file or a folder succeeds at once.
  static void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

  static void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] {
      if (s.is_denied(scope.pid)) return EACCES;
      auto node = s.node_of(ino);
      std::shared_lock io(node->io_mutex);
      if (!s.nodes.is_linked(*node)) return ENOENT;
      auto path = s.nodes.path(*node);
      auto* raw = s.register_open(s.dirs, node, path, kAccessReadData | kAccessReadAttributes);
      fi->fh = reinterpret_cast<uint64_t>(raw);
      if (fuse_reply_open(req, fi) != 0) s.release_dir(raw);
      return 0;
    });
  }

  static void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] {
      auto* handle = reinterpret_cast<DirHandle*>(fi->fh);
      std::shared_lock io(handle->node->io_mutex);
      auto path = s.handle_path(*handle->node);
      // A folder deleted while open lists nothing, whatever now has its name.
      const bool gone = !s.nodes.is_linked(*handle->node);
      std::lock_guard lock(handle->mutex);
      if (off == 0) {
        // A pass from the start: the first one of this handle, or a rewind (restart).
        bool restart = handle->enumerated;
        handle->entries.clear();
        FileInfo directory;
        directory.attributes = kAttributeDirectory;
        handle->entries.push_back({".", directory});
        handle->entries.push_back({"..", directory});
        for (bool first = true; !gone; first = false) {
          auto entry = s.provider.enumerate_directory(path, handle->enumeration, "*", first && restart);
          handle->enumerated = true;
          if (!entry) break;
          if (listable_name(entry->name)) {
            handle->entries.push_back(std::move(*entry));
          } else {
            std::fprintf(stderr, "velmo fskit: %s holds an entry whose name cannot exist here (%zu bytes): %s\n",
                         path.c_str(), entry->name.size(), loggable(entry->name).c_str());
          }
        }
      }
      std::vector<char> buffer(size);
      size_t used = 0;
      std::string prefix = path == "\\" ? path : path + "\\";
      for (size_t i = static_cast<size_t>(std::max<off_t>(off, 0)); i < handle->entries.size(); ++i) {
        const auto& entry = handle->entries[i];
        struct stat st {};
        st.st_ino = inode_of(entry.info, i < 2 ? path : prefix + entry.name);
        st.st_mode = entry.info.is_directory() ? S_IFDIR : S_IFREG;
        size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, entry.name.c_str(), &st,
                                        static_cast<off_t>(i + 1));
        if (need > size - used) break;
        used += need;
      }
      fuse_reply_buf(req, buffer.data(), used);
      return 0;
    });
  }

  static void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    inside_handler = true;
    self(req).release_dir(reinterpret_cast<DirHandle*>(fi->fh));
    inside_handler = false;
    fuse_reply_err(req, 0);
  }

  static void op_statfs(fuse_req_t req, fuse_ino_t) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] {
      auto volume = s.provider.volume_size();
      struct statvfs st {};
      st.f_bsize = st.f_frsize = 4096;
      st.f_blocks = volume.total_bytes / 4096;
      st.f_bfree = st.f_bavail = volume.free_bytes / 4096;
      st.f_files = st.f_ffree = 1u << 20;
      st.f_namemax = 255;
      fuse_reply_statfs(req, &st);
      if (s.stopping) fuse_session_exit(s.session);
      return 0;
    });
  }

  // Makes a new folder or (mknod) file that no handle keeps open.
  int make_item(fuse_req_t req, fuse_ino_t parent, const char* name, uint32_t attributes) {
    if (is_denied(caller(req))) return EACCES;
    if (name_has_backslash(name)) return EINVAL;
    auto path = nodes.child_path(parent, name);
    if (!path) return ENOENT;
    if (provider.get_file_info(*path)) return EEXIST;
    Context context;
    provider.create_file(*path, kAccessReadData | kAccessWriteData, attributes, context);
    try {
      provider.close_file(*path, context);
    } catch (...) {
    }
    auto info = provider.get_file_info(*path);
    if (!info) return ENOENT;
    return reply_entry(req, parent, name, *info, *path);
  }

  static void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] { return s.make_item(req, parent, name, kAttributeDirectory); });
  }

  static void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] {
      if (!S_ISREG(mode)) return EPERM;
      return s.make_item(req, parent, name, (mode & 0222) ? kAttributeNormal : kAttributeReadOnly);
    });
  }

  static void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] {
      if (s.is_denied(scope.pid)) return EACCES;
      if (name_has_backslash(name)) return EINVAL;
      auto path = s.nodes.child_path(parent, name);
      if (!path) return ENOENT;
      auto existing = s.provider.get_file_info(*path);
      FileHandle* handle = nullptr;
      std::shared_ptr<Node> node;
      if (existing) {
        if (fi->flags & O_EXCL) return EEXIST;
        if (existing->is_directory()) return EISDIR;
        if (wants_write(fi->flags) && (existing->attributes & kAttributeReadOnly)) return EACCES;
        node = s.nodes.add_lookup(parent, name);
        if (!node) return ENOENT;
        try {
          std::shared_lock io(node->io_mutex);
          handle = s.open_handle(node, *path, fi->flags);
        } catch (...) {
          s.nodes.forget(node->id, 1);
          throw;
        }
      } else {
        node = s.nodes.add_lookup(parent, name);
        if (!node) return ENOENT;
        auto owned = std::make_unique<FileHandle>(node);
        try {
          std::lock_guard open_lock(node->open_mutex);
          Context file = s.context_of(*node);
          s.provider.create_file(*path, access_of(fi->flags),
                                 (mode & 0222) ? kAttributeNormal : kAttributeNormal | kAttributeReadOnly, file);
          std::lock_guard lock(node->context_mutex);
          node->context = file;
          ++node->handles;
        } catch (...) {
          s.nodes.forget(node->id, 1);
          throw;
        }
        std::lock_guard lock(s.handles_mutex);
        s.files.insert(owned.get());
        handle = owned.release();
      }
      auto info = s.provider.get_file_info(*path);
      if (!info) {
        // The provider made nothing: the name still does not exist.
        s.release_file(handle);
        s.nodes.forget(node->id, 1);
        return ENOENT;
      }
      fuse_entry_param entry;
      s.fill_entry(entry, *node, *info, *path);
      fi->fh = reinterpret_cast<uint64_t>(handle);
      s.set_open_flags(fi);
      if (fuse_reply_create(req, &entry, fi) != 0) {
        s.release_file(handle);
        s.nodes.forget(node->id, 1);
      }
      return 0;
    });
  }

  int remove_item(fuse_ino_t parent, const char* name, bool directory) {
    auto path = nodes.child_path(parent, name);
    if (!path) return ENOENT;
    auto info = provider.get_file_info(*path);
    if (!info) return ENOENT;
    if (directory && !info->is_directory()) return ENOTDIR;
    if (!directory && info->is_directory()) return EISDIR;
    if (directory && !provider.is_directory_empty(*path)) return ENOTEMPTY;
    if (!provider.can_file_be_deleted(*path, *info)) return EACCES;
    // Requests through the item's open handles wait until it is detached.
    auto node = nodes.find_child(parent, name);
    std::unique_lock<std::shared_mutex> io;
    if (node) io = std::unique_lock(node->io_mutex);
    provider.delete_file(*path);
    nodes.unlink(parent, name);
    if (node) detach(*node, *path, *info);
    return 0;
  }

  static void remove_request(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] {
      int error = s.remove_item(parent, name, directory);
      if (error == 0) fuse_reply_err(req, 0);
      return error;
    });
  }

  static void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    remove_request(req, parent, name, false);
  }

  static void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    remove_request(req, parent, name, true);
  }

  static void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                        const char* new_name, unsigned int flags) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] {
      if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return EINVAL;
      if (name_has_backslash(new_name)) return EINVAL;
      auto path = s.nodes.child_path(parent, name);
      auto new_path = s.nodes.child_path(new_parent, new_name);
      if (!path || !new_path) return ENOENT;
      // Requests through handles of the moved item and of the one it replaces wait until
      // the table has the new names and the replaced item is detached.
      auto moved = s.nodes.find_child(parent, name);
      auto replaced = s.nodes.find_child(new_parent, new_name);
      if (replaced == moved) replaced = nullptr;
      std::unique_lock<std::shared_mutex> moved_io, replaced_io;
      if (moved && replaced) {
        std::lock(moved->io_mutex, replaced->io_mutex);
        moved_io = std::unique_lock(moved->io_mutex, std::adopt_lock);
        replaced_io = std::unique_lock(replaced->io_mutex, std::adopt_lock);
      } else if (moved) {
        moved_io = std::unique_lock(moved->io_mutex);
      } else if (replaced) {
        replaced_io = std::unique_lock(replaced->io_mutex);
      }
      auto source = s.provider.get_file_info(*path);
      if (!source) return ENOENT;
      std::optional<FileInfo> target;
      if (*new_path != *path) target = s.provider.get_file_info(*new_path);
      if (target) {
        if (flags & RENAME_NOREPLACE) return EEXIST;
        if (target->is_directory() && !source->is_directory()) return EISDIR;
        if (!target->is_directory() && source->is_directory()) return ENOTDIR;
        if (target->is_directory() && !s.provider.is_directory_empty(*new_path)) return ENOTEMPTY;
        if (target->attributes & kAttributeReadOnly) return EACCES;
      }
      s.provider.rename_or_move_file(*path, *new_path);
      s.nodes.rename(parent, name, new_parent, new_name);
      // Another spelling of the same item (a provider that ignores case) is no replacement.
      bool same_item = target && target->file_index > 0 && target->file_index == source->file_index;
      if (replaced && target && !same_item) s.detach(*replaced, *new_path, *target);
      fuse_reply_err(req, 0);
      return 0;
    });
  }

  static void reply_xattr_value(fuse_req_t req, const std::string& value, size_t size, int& error) {
    if (size == 0) {
      fuse_reply_xattr(req, value.size());
    } else if (size < value.size()) {
      error = ERANGE;
    } else {
      fuse_reply_buf(req, value.data(), value.size());
    }
  }

  static void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] {
      bool index = std::strcmp(name, kIndexXattr) == 0;
      if (!index && std::strcmp(name, kAttributesXattr) != 0) return ENODATA;
      auto info = s.info_of(ino);
      if (!info) return ENOENT;
      auto value = index ? std::to_string(std::max<int64_t>(info->file_index, 0)) : std::to_string(info->attributes);
      int error = 0;
      reply_xattr_value(req, value, size, error);
      return error;
    });
  }

  static void op_listxattr(fuse_req_t req, fuse_ino_t, size_t size) {
    guarded(req, [&] {
      std::string names = std::string(kIndexXattr) + '\0' + kAttributesXattr + '\0';
      int error = 0;
      reply_xattr_value(req, names, size, error);
      return error;
    });
  }

  // Our attributes are read-only; others are not kept at all.
  static void refuse_xattr_change(fuse_req_t req, const char* name) {
    fuse_reply_err(req, std::strncmp(name, "user.velmo.", 11) == 0 ? EPERM : ENOTSUP);
  }

  static void op_setxattr(fuse_req_t req, fuse_ino_t, const char* name, const char*, size_t, int) {
    refuse_xattr_change(req, name);
  }

  static void op_removexattr(fuse_req_t req, fuse_ino_t, const char* name) { refuse_xattr_change(req, name); }

  static void op_access(fuse_req_t req, fuse_ino_t ino, int mask) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] {
      auto info = s.info_of(ino);
      if (!info) return ENOENT;
      if ((mask & W_OK) && (info->attributes & kAttributeReadOnly)) return EACCES;
      fuse_reply_err(req, 0);
      return 0;
    });
  }

  static void op_fallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    auto& s = self(req);
    RequestScope scope(caller(req));
    guarded(req, [&] {
      if (mode & ~FALLOC_FL_KEEP_SIZE) return EOPNOTSUPP;
      auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
      std::shared_lock io(handle->node->io_mutex);
      auto target = s.reach(*handle->node);
      if (!target) return ESTALE;
      int64_t end = offset + length;
      s.provider.set_allocation_size(target->path, target->context, end);
      if (!(mode & FALLOC_FL_KEEP_SIZE)) {
        auto info = s.info_of(*handle->node);
        if (info && info->size < end) s.provider.set_end_of_file(target->path, target->context, end);
      }
      fuse_reply_err(req, 0);
      return 0;
    });
  }

  static fuse_lowlevel_ops operations() {
    fuse_lowlevel_ops ops{};
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.forget = op_forget;
    ops.forget_multi = op_forget_multi;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.mknod = op_mknod;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.rename = op_rename;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.flush = op_flush;
    ops.release = op_release;
    ops.fsync = op_fsync;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.releasedir = op_releasedir;
    ops.fsyncdir = op_fsync;
    ops.statfs = op_statfs;
    ops.setxattr = op_setxattr;
    ops.getxattr = op_getxattr;
    ops.listxattr = op_listxattr;
    ops.removexattr = op_removexattr;
    ops.access = op_access;
    ops.create = op_create;
    ops.fallocate = op_fallocate;
    return ops;
  }
};

thread_local bool FileSystem::Impl::inside_handler = false;

// ---- FileSystem --------------------------------------------------------------------

FileSystem::FileSystem(Provider& provider) : impl_(std::make_unique<Impl>(provider)) {}

FileSystem::~FileSystem() {
  try {
    unmount();
  } catch (...) {
  }
}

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

bool FileSystem::is_mounted() const {
  auto& s = *impl_;
  std::lock_guard loop_lock(s.loop_mutex);
  return s.session != nullptr && !s.loop_ended;
}

std::string FileSystem::mount_folder() const { return impl_->options.mount_folder; }

void FileSystem::add_denied_process(const std::string& executable_name) {
  std::lock_guard lock(impl_->denied_mutex);
  impl_->denied.push_back(fold_case(executable_name));
}

void FileSystem::notify_directory_change(const std::string& path, ChangeAction action) {
  std::lock_guard lock(impl_->notifier_mutex);
  if (impl_->notifier) impl_->notifier->post(path, action);
}

bool FileSystem::flush_notifications() {
  if (Impl::inside_handler) return false;
  std::shared_ptr<Notifier> notifier;
  {
    std::lock_guard lock(impl_->notifier_mutex);
    notifier = impl_->notifier;
  }
  return notifier && notifier->wait_idle();
}

void FileSystem::reset_timeout(int) {}

void FileSystem::release_unused_files() {}

std::string FileSystem::originator_process_name() const {
  if (!current_request) return {};
  if (current_request->recorded_name) return *current_request->recorded_name;
  return current_request->pid > 0 ? processes::executable_name(current_request->pid) : std::string();
}

pid_t FileSystem::originator_process_id() const { return current_request ? current_request->pid : 0; }

}  // namespace platform::fskit
