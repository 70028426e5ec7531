// The kit's shared inside (fskit.h is the interface). Its files:
//   fskit.cpp             FileSystem: the public calls other than mount and unmount
//   fskit_mount.cpp       mount and unmount, and the mount options handed to libfuse
//   fskit_handles.cpp     open handles, per-file contexts, detached items, notifications
//   fskit_requests.cpp    the FUSE request handlers
//   fskit_attributes.cpp  inode numbers, stat records, access bits, names that may exist
//   fskit_nodes.cpp       the node table; fskit_notifier.cpp the change queue
//   fskit_denied.cpp      the callers refused, with a verdict kept per process
//   fskit_shown_folders.cpp  the folders on screen (listed lately, watched)
// Internal to the file-system kit.
#pragma once

#define FUSE_USE_VERSION 312

#include "fskit.h"
#include "fskit_answer.h"
#include "fskit_attributes.h"
#include "fskit_denied.h"
#include "fskit_nodes.h"
#include "fskit_notifier.h"
#include "fskit_shown_folders.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <deque>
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

namespace platform::fskit {

inline constexpr const char* kIndexXattr = "user.velmo.fileindex";
inline constexpr const char* kAttributesXattr = "user.velmo.attributes";
// The volume's label and serial number, on the root folder only.
inline constexpr const char* kVolumeLabelXattr = "user.velmo.volumelabel";
inline constexpr const char* kVolumeSerialXattr = "user.velmo.volumeserial";
inline constexpr uint64_t kSyntheticInodeBase = 0x4000000000000000ULL;
inline constexpr int kMaxThreads = 24;
inline constexpr size_t kMaxNameBytes = 255;  // NAME_MAX

// The largest read request whose reply libfuse can splice (see fskit_mount.cpp).
unsigned max_read_size();

// What the running handler's request says about its caller.
struct RequestScope;
extern thread_local RequestScope* current_request;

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

// One open file handle (fuse_file_info::fh of a file).
struct FileHandle {
  explicit FileHandle(std::shared_ptr<Node> n) : node(std::move(n)) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  const std::shared_ptr<Node> node;
  // Held shared by each request through the handle and exclusively by its release: a
  // request answered EINTR (a read, or any request of a killed caller) may still run when
  // the release comes. Taken before any other.
  std::shared_mutex busy;
  // Guards flush_process. A leaf.
  std::mutex mutex;
  std::string flush_process;  // who closed it last (FUSE gives no pid at release)
};

// One open directory handle with its enumeration (fuse_file_info::fh of a directory).
// Entries asked of the provider at once, as a listing pass needs them.
inline constexpr size_t kEnumerationBatch = 512;

struct DirHandle {
  explicit DirHandle(std::shared_ptr<Node> n) : node(std::move(n)) {}
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;

  const std::shared_ptr<Node> node;
  // As FileHandle::busy.
  std::shared_mutex busy;
  // Guards the enumeration state below; held while enumerate_directory runs. Taken
  // before the table's mutex.
  std::mutex mutex;
  Context enumeration;
  bool enumerated = false;          // the provider has seen this enumeration
  // What a listing pass keeps of each entry: its name and its information as the pass
  // found it (what get_file_info said, when the provider gave that with every entry).
  struct Listed {
    Listed(std::string entry_name, const FileInfo& entry_info) : name(std::move(entry_name)), info(entry_info) {}
    std::string name;
    FileInfo info;
  };
  // The listing as of the last pass from offset 0, as far as pages have needed it. A
  // deque: a folder of 100,000 items grows it in small blocks, never holding an old and a
  // new copy while it grows.
  std::deque<Listed> entries;
  // The provider may have more entries for the pass: they are asked for only as pages
  // reach them, so that the first page of a large folder goes out without waiting for
  // the whole folder, and later ones are read while the kernel takes in the last page.
  bool more = false;
  // The pass's first ask of the provider restarts its enumeration (not the handle's first).
  bool restart = false;
  // The entries the pass had when it was let go, once its end was read (0 while it is
  // kept): a seek back before that end makes a new pass; a read past it finds the end.
  size_t dropped_size = 0;
  // When that pass was taken, and the kit's change count then (see Impl::changes).
  std::chrono::steady_clock::time_point listed_at{};
  uint64_t listed_changes = 0;
  // Every entry of the pass came with its current information.
  bool listed_current = false;
  // The caller whose denial was last checked for this handle, and the verdict: the later
  // pages of one listing come from the same process.
  pid_t judged_pid = 0;
  bool judged_denied = false;
  // One reply of a listing: entries from index first on, as many as size bytes hold.
  struct Page {
    size_t first = 0;
    size_t size = 0;
    std::vector<char> buffer;
    size_t used = 0;
    size_t next = 0;              // the index of the first entry left out
    std::vector<NodeId> handed;   // the nodes it hands out with attributes (one lookup each)
  };
  // The page after the one last sent, made while the kernel took that one in; counted
  // lookups and all, given back if it is not the one asked for next.
  std::optional<Page> ahead;
};

struct FileSystem::Impl {
  explicit Impl(Provider& p) : provider(p) {}

  Provider& provider;
  NodeTable nodes;

  // Serialises mount and unmount. The outermost lock of the kit.
  std::mutex mount_mutex;
  MountOptions options;
  Owner owner;  // set by mount()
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

  DeniedCallers denied;
  ShownFolders shown;  // when folders were listed

  // Guards the notifier pointer (not its queue). Taken before the notifier's own lock.
  std::mutex notifier_mutex;

  // Guards files and dirs (every handle not yet released). A leaf.
  std::mutex handles_mutex;
  std::unordered_set<FileHandle*> files;
  std::unordered_set<DirHandle*> dirs;

  double timeout() const { return options.metadata_cache ? 1.0 : 0.0; }

  // Counts what may have changed an item's information since a listing pass read it: a
  // request that changes items, and every change the provider reports. A pass serves
  // the information it read only while this count stands (a later reply from it could
  // otherwise hand the kernel attributes older than a write or a notice it has seen).
  std::atomic<uint64_t> changes{0};
  void note_change() { changes.fetch_add(1); }
  // Whether handle's pass may still serve the information it read.
  bool pass_current(const DirHandle& handle) const;

  // ---- helpers -----------------------------------------------------------------

  bool is_denied(pid_t pid) { return denied.is_denied(pid); }

  std::shared_ptr<Node> node_of(fuse_ino_t ino);

  std::optional<FileInfo> info_of(const std::string& path);

  std::optional<FileInfo> info_of(fuse_ino_t ino) { return info_of(*node_of(ino)); }

  // The information of node's own item: what a detached item was, nothing for an item
  // deleted or replaced while closed, else what the provider says about its path.
  std::optional<FileInfo> info_of(Node& node);

  Context context_of(Node& node);

  // Where requests through a handle of node go: the item's path and the file's context.
  struct Reach {
    std::string path;
    Context context;
  };
  // nullopt for a detached item that the provider cannot serve. Called with the node's
  // io_mutex held (shared), so that the answer stays true while the request runs.
  std::optional<Reach> reach(Node& node);

  // The path that names node's item for its handles: the one it had when detached.
  std::string handle_path(Node& node);

  // node's item (at path, with info) has just lost its name: deleted, or replaced by a
  // rename. Its open handles keep reaching it alone. Called with the node's io_mutex held
  // exclusively, after the table unlinked it.
  void detach(Node& node, const std::string& path, const FileInfo& info);
  // item_removed on the notifier thread: detaches the item at path when it still has
  // context, takes its name out of the table and drops the kernel's entry.
  void detach_removed(const std::string& path, const Context& context, const FileInfo& info);

  // Reports one more open of node and returns the file's context. Called with the
  // node's open_mutex held.
  Context open_locked(Node& node, const std::string& path, uint32_t access);

  // Reports the close of one handle of node. Never throws.
  void close_node(Node& node, const std::string& path);

  void release_file(FileHandle* handle);

  void release_dir(DirHandle* handle);

  // Runs fn with the file's context: the handle's, the context of the file's other open
  // handles, or else inside an open and a close of its own (on Windows every change
  // goes through a handle, and the drive expects a context).
  template <class Fn>
  void with_file_context(Node& node, const std::string& path, bool has_handle, Fn&& fn) {
    if (has_handle) {
      fn(context_of(node));
      return;
    }
    NodeState& state = node.state();
    std::unique_lock open_lock(state.open_mutex);
    Context context;
    bool open;
    {
      std::lock_guard lock(state.context_mutex);
      open = state.handles > 0;
      context = state.context;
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
    fill_entry(entry, node.id, info, path);
  }
  void fill_entry(fuse_entry_param& entry, NodeId node, const FileInfo& info, const std::string& path);

  // Answers a request for the entry name of parent (at path, with info). The reply hands
  // one lookup of the node to the kernel; it is taken back when the reply fails.
  int reply_entry(fuse_req_t req, fuse_ino_t parent, const char* name, const FileInfo& info,
                  const std::string& path);

  void deliver(const std::string& path, ChangeAction action);

  // ---- requests ----------------------------------------------------------------

  static Impl& self(fuse_req_t req) { return *static_cast<Impl*>(fuse_req_userdata(req)); }

  // Runs a request's body: it replies itself and returns 0, or returns the errno to
  // reply with. Exceptions become errno through their Windows code (1359 when none).
  // An interrupted request of this kind may be answered EINTR before its outcome
  // (fskit_answer.h); the body touches req only through the answer functions.
  template <class Body>
  static void guarded(fuse_req_t req, Request kind, Body&& body) {
    answer::Interruptible interruptible(req, kind);
    if (interruptible.abandoned()) return;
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
    if (error) answer::err(req, error);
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
      std::lock_guard open_lock(node->state().open_mutex);
      open_locked(*node, path, access);
    }
    std::lock_guard lock(handles_mutex);
    handles.insert(handle.get());
    return handle.release();
  }

  // Opens one handle of node for a request; registered until release.
  FileHandle* open_handle(const std::shared_ptr<Node>& node, const std::string& path, int flags);

  void set_open_flags(fuse_file_info* fi) const;

  static void op_init(void* userdata, fuse_conn_info* conn);

  static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);

  static void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup);

  static void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets);

  static void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*);

  static void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi);

  static AttributeChange time_change(const struct stat* attr, int to_set);

  static constexpr int kTimes = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;

  // setattr of an item that lost its name: only through the context of its open handles,
  // never by its old path. Called with the node's io_mutex held (shared).
  int set_detached_attributes(fuse_req_t req, Node& node, const struct stat* attr, int to_set);

  static void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);

  static void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi);

  static void op_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, fuse_file_info* fi);

  static void op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);

  static void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);

  // Nothing is held back here: a sync of a file or a folder succeeds at once.
  static void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

  static void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);

  static void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi);

  // With metadata_cache only (see op_init): entries with their attributes and time-outs.
  static void op_readdirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi);

  // One page of the directory open in fi, from entry off; plus adds attributes.
  static void list_directory(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi, bool plus);
  // Starts a new pass of handle's folder at path (empty when gone).
  void make_pass(DirHandle& handle, const std::string& path, bool gone);
  // Asks the provider for more of the pass until it holds what a page of size bytes from
  // entry first can show, or the folder's end; nothing more once the folder is gone.
  void extend_pass(DirHandle& handle, const std::string& path, bool gone, bool plus, size_t first, size_t size);
  // Fills page from handle's pass (req may be null: entries are only formatted). With
  // attributes, each entry but the dots gets them, from the pass when from_pass.
  void fill_page(fuse_req_t req, DirHandle& handle, const std::string& path, bool plus, bool attributes,
                 bool from_pass, DirHandle::Page& page);
  // Gives back the lookups of handle's page made ahead, and drops it.
  void drop_ahead(DirHandle& handle);

  // For a listing with attributes: fills entry as a look-up of name under parent (at
  // path) would, with what the provider says of it now, and returns its node with one
  // more lookup, which the reply hands to the kernel (so that the kernel need not look up
  // each name it was just given). nullptr, entry untouched, when the provider has no
  // answer: the kernel then looks the name up on its own.
  std::shared_ptr<Node> listed_entry(NodeId parent, const std::string& name, const std::string& path,
                                     fuse_entry_param& entry);

  static void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);

  static void op_statfs(fuse_req_t req, fuse_ino_t);

  // The path of name under parent for a request of pid, or the error that refuses the
  // request: EACCES for a denied caller, bad_name for a name with a backslash (the
  // provider's separator), ENOENT when parent has no path.
  int child_request_path(pid_t pid, fuse_ino_t parent, const char* name, int bad_name, std::string& path);

  // Makes a new folder or (mknod) file that no handle keeps open.
  int make_item(fuse_req_t req, fuse_ino_t parent, const char* name, uint32_t attributes);

  static void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t);

  static void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t);

  static void op_symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name);

  static void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t new_parent, const char* new_name);

  static void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);

  int remove_item(fuse_ino_t parent, const char* name, bool directory);

  static void remove_request(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory);

  static void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name);

  static void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);

  static void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                        const char* new_name, unsigned int flags);

  static void reply_xattr_value(fuse_req_t req, const std::string& value, size_t size, int& error);

  // The error for a name that has no value: ENODATA in the user namespace, ENOTSUP elsewhere.
  static int missing_xattr(const char* name);

  static void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);

  static void op_listxattr(fuse_req_t req, fuse_ino_t, size_t size);

  // Our attributes are read-only; others are not kept at all.
  static void refuse_xattr_change(fuse_req_t req, const char* name);

  static void op_setxattr(fuse_req_t req, fuse_ino_t, const char* name, const char*, size_t, int);

  static void op_removexattr(fuse_req_t req, fuse_ino_t, const char* name) { refuse_xattr_change(req, name); }

  static void op_access(fuse_req_t req, fuse_ino_t ino, int mask);

  static void op_fallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length, fuse_file_info* fi);

  static fuse_lowlevel_ops operations();
};

}  // namespace platform::fskit
