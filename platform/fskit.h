// The file-system kit: one instance serves one mounted drive through libfuse3's
// low-level API, calling a provider's handlers with drive paths ("\" separators,
// "\" alone for the drive's root).
//
// The provider must outlive the kit instance (the destructor unmounts and may still
// call close handlers).
// Threads: handlers run on the kit's pool (up to 24 threads), concurrently and for the
// same file too; a handler may take minutes. Handlers must never call unmount() or
// flush_notifications(). Errors: a handler throws fskit::Error with a Windows code
// (fskit_errors.h); any other exception reaches the application as error 1359 (EIO).
#pragma once

#include "fskit_errors.h"
#include "fskit_types.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

namespace platform::fskit {

// A time of nullopt and attributes of 0 leave the value unchanged.
struct AttributeChange {
  std::optional<Time> creation_time;
  std::optional<Time> last_access_time;
  std::optional<Time> last_write_time;
  uint32_t attributes = 0;
};

// Bytes of a local file that answer a read: the kit has the kernel take them straight
// from fd (splice), with no copy through a buffer of ours. fd must stay open until
// read_file_fd returns to the kit's caller, i.e. for as long as the provider keeps the
// file's context; the kit never closes it. size may be less than asked (end of file).
struct FdRange {
  int fd = -1;
  int64_t position = 0;
  size_t size = 0;
};

struct VolumeSize {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
};

// The drive's side of the kit: one method per event. `file` is the per-file context
// shared by every handle of the file, `enumeration` the per-enumeration context.
class Provider {
 public:
  virtual ~Provider() = default;

  // Volume events: mounted() once the mount exists, before any request;
  // unmounted() after the last handler returned and every open was closed.
  virtual void mounted() {}
  virtual void unmounted() {}
  virtual VolumeSize volume_size() { return {}; }

  // The item at path, or nullopt when it does not exist.
  virtual std::optional<FileInfo> get_file_info(const std::string& path) = 0;
  // The kernel's look-up of one name in its folder (a program resolving a path before
  // it opens or stats it); the default answers as get_file_info. A provider may check
  // the item with its source here first: get_file_info serves every other question.
  virtual std::optional<FileInfo> look_up(const std::string& path) { return get_file_info(path); }
  // The next entry of directory, or nullopt at the end. restart asks to begin again
  // (the enumeration context is then the one of the earlier pass). The kit lists with
  // the mask "*" and skips entries whose name cannot exist on Linux.
  virtual std::optional<DirEntry> enumerate_directory(const std::string& directory, Context& enumeration,
                                                      const std::string& mask, bool restart) = 0;
  // The next entries of directory, appended to out: as enumerate_directory gives them
  // one by one, at most max, none at the end. The default asks for each in turn; a
  // provider with its entries at hand can give them in one go.
  virtual size_t enumerate_directory_batch(const std::string& directory, Context& enumeration,
                                           const std::string& mask, bool restart, std::vector<DirEntry>& out,
                                           size_t max) {
    size_t added = 0;
    for (; added < max; ++added, restart = false) {
      auto entry = enumerate_directory(directory, enumeration, mask, restart);
      if (!entry) break;
      out.push_back(std::move(*entry));
    }
    return added;
  }
  // The enumeration ended (the directory handle was closed).
  virtual void close_enumeration(const std::string& /*directory*/, Context& /*enumeration*/) {}

  // Opens of files and folders; `file` holds what the previous open of the same file left.
  virtual void open_file(const std::string& /*path*/, uint32_t /*desired_access*/, Context& /*file*/) {}
  // A new file (attributes without kAttributeDirectory) or folder (with it).
  virtual void create_file(const std::string& path, uint32_t desired_access, uint32_t attributes,
                           Context& file) = 0;
  // Every close of a handle (see MountOptions::call_all_open_close). Errors are dropped.
  virtual void close_file(const std::string& /*path*/, Context& /*file*/) {}

  // The file open in `file` lost its name while handles of it stay open: it was deleted,
  // or another item was renamed over it (path then names that other item). Those handles
  // keep reaching this file until their last close: their reads, writes, size and
  // attribute changes and closes still come with this path, but with this context, which
  // must serve them on its own and never reach the item that now has the name (a new
  // item of that name gets a context of its own). Return false when the context cannot
  // do that: reads, writes and changes through the remaining handles then fail (ESTALE),
  // and only their close is still reported. Not called for folders.
  virtual bool file_detached(const std::string& /*path*/, Context& /*file*/) { return false; }

  // Bytes read into buffer (fewer at the end of the file).
  virtual size_t read_file(const std::string& path, const Context& file, int64_t position,
                           std::span<char> buffer) = 0;
  // Optional: when the bytes asked for lie in a local file (a cached copy), where they
  // are; the kit then replies from that file without calling read_file. nullopt (the
  // default) means "no such file": read_file serves the request.
  virtual std::optional<FdRange> read_file_fd(const std::string& /*path*/, const Context& /*file*/,
                                              int64_t /*position*/, size_t /*size*/) {
    return std::nullopt;
  }
  // Bytes written from data.
  virtual size_t write_file(const std::string& path, const Context& file, int64_t position,
                            std::span<const char> data) = 0;
  virtual void set_end_of_file(const std::string& path, const Context& file, int64_t size) = 0;
  virtual void set_allocation_size(const std::string& /*path*/, const Context& /*file*/, int64_t /*size*/) {}
  // Times and attributes; `file` is empty for a folder.
  virtual void set_file_attributes(const std::string& /*path*/, const Context& /*file*/,
                                   const AttributeChange& /*change*/) {}

  // Asked before every delete; false refuses it with EACCES. A deleted file that is still
  // open gets file_detached.
  virtual bool can_file_be_deleted(const std::string& /*path*/, const FileInfo& info) {
    return (info.attributes & kAttributeReadOnly) == 0;
  }
  virtual void delete_file(const std::string& path) = 0;
  virtual bool is_directory_empty(const std::string& path) = 0;
  // A delete (new_path empty) or a rename is about to take the locks of the items it
  // changes, which requests through their handles (a close among them) wait for; work that
  // may wait goes here, outside them. change_ends follows on the same thread once the
  // change is over, also when it ends early.
  virtual void change_begins(const std::string& /*path*/, const std::string& /*new_path*/) {}
  virtual void change_ends() {}
  // Rename or move; an existing item at new_path is the provider's to replace (when it is
  // open, file_detached follows).
  virtual void rename_or_move_file(const std::string& path, const std::string& new_path) = 0;
  // Whether two existing paths name one item: a provider whose names ignore case finds
  // one item under "\Dir1" and "\dir1". A rename between them changes the name's
  // spelling and replaces nothing.
  virtual bool same_item(const std::string& path, const std::string& other) { return path == other; }
};

struct MountOptions {
  std::string mount_folder;                   // created when missing (and removed again)
  std::string fs_name;                        // the mount's source, e.g. "S:;Velmo;anna-S"
  std::string file_system_name = "VelmoFS";   // the mount's subtype: type fuse.VelmoFS
  int thread_pool_size = 24;                  // 1 to 24
  bool serialize_callbacks = false;           // true: one handler at a time
  bool call_all_open_close = true;            // false: only the first open and the last close
  bool metadata_cache = false;                // let the kernel keep names and attributes 1 s;
                                              // listings then carry each entry's attributes
                                              // (get_file_info for each entry)
  bool file_cache = false;                    // let the kernel keep file data in its page cache
  std::string volume_label;                   // the root's user.velmo.volumelabel
  uint32_t volume_serial = 0;                 // the root's user.velmo.volumeserial (8 hex digits)
};

class FileSystem {
 public:
  explicit FileSystem(Provider& provider);
  ~FileSystem();  // unmounts
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  // Mounts at options.mount_folder. Throws Error: 183 when something is mounted there
  // already or this instance is mounted, 2 when /dev/fuse is missing, 5 when refused.
  void mount(const MountOptions& options);
  // Ends the mount: detaches lazily when it is busy, waits for running handlers, closes
  // what is still open (close_file, close_enumeration), then calls unmounted(). After
  // it returns no handler runs. Nothing when not mounted.
  void unmount();
  // The mount serves requests (false after unmount or after an outside unmount).
  bool is_mounted() const;
  std::string mount_folder() const;  // not while mount() or unmount() runs
  // Items the kernel holds references to now, the root included: 1 once it forgot all
  // it looked up. For tests and diagnostics.
  size_t node_count() const;

  // Requests from a process with this executable name, or from any of its descendants,
  // are refused with EACCES on look-up, open, enumeration and create. Case is ignored.
  // The verdict on a process is kept while it runs the same executable (a process that
  // was already judged is not judged again when one of its parents later runs a denied
  // program); adding a name judges every process again.
  void add_denied_process(const std::string& executable_name);

  // Queues a change for the kernel's caches; safe inside handlers (never waits).
  void notify_directory_change(const std::string& path, ChangeAction action);
  // Waits until the queued changes were delivered. Never from a handler.
  bool flush_notifications();
  // Whether the kernel may keep pages of the file at path: false only when, since the
  // kernel got to know it, no read of it was answered with content and no write of it
  // came (a change of its content then needs no notice for the pages; its size and times
  // are another matter). A read answered after a false answer is the caller's to order.
  bool kernel_may_hold_content(const std::string& path) const;
  // The provider took the open file at path out of its tree on its own (a listing no
  // longer has it), while its handles share context. Queued like a change: then, when
  // the kit's item at path still has that context, it is detached as after a delete
  // (file_detached, with info as its attributes) and the name, looked up again, is a
  // new item with a context of its own. Safe inside handlers and under provider locks.
  void item_removed(const std::string& path, const Context& context, const FileInfo& info);
  // Accepted for the drive's sake: FUSE requests have no time-out to reset.
  void reset_timeout(int milliseconds);
  // Accepted: the kit keeps no file open on its own.
  void release_unused_files();

  // Folders on screen (fskit_shown_folders.cpp): Linux keeps no list of open file
  // windows, so the kit records when each folder was last listed through the mount and
  // reads which items processes of this user watch with inotify (a file manager watches
  // the folder its window shows). Any thread, handlers too.
  bool listed_within(const std::string& path, std::chrono::milliseconds within) const;
  std::vector<std::string> listed_folders(std::chrono::milliseconds within) const;
  // The inode numbers of this mount that are watched now (empty when not mounted).
  std::unordered_set<uint64_t> watched_inodes() const;
  // The inode number the kernel knows the item at path (reported as info) by.
  static uint64_t inode_number(const std::string& path, const FileInfo& info);
  // Whether the item at path (reported as info) is among watched (of watched_inodes).
  static bool is_watched(const std::unordered_set<uint64_t>& watched, const std::string& path, const FileInfo& info);
  // The clock of the listing times (tests); empty: the steady clock.
  void set_listing_clock(std::function<std::chrono::steady_clock::time_point()> clock);

  // Inside a handler: the requesting process, or at close the process that last
  // flushed the handle; empty / 0 when unknown.
  std::string originator_process_name() const;
  pid_t originator_process_id() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::fskit
