// The FUSE request handlers: each turns one kernel request into provider calls.
#include "fskit_impl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace platform::fskit {

namespace {

// Reads up to this size are copied through a buffer; larger ones are spliced.
constexpr size_t kCopiedReadMax = 64 * 1024;

}  // namespace

thread_local RequestScope* current_request = nullptr;
thread_local bool FileSystem::Impl::inside_handler = false;

FileHandle* FileSystem::Impl::open_handle(const std::shared_ptr<Node>& node, const std::string& path, int flags) {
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

void FileSystem::Impl::set_open_flags(fuse_file_info* fi) const {
  // A handle that only writes goes past the page cache: a cached write asks for the
  // file's "security.capability" before each write (one more request each), a direct one
  // does not, and the kernel drops the pages a direct write changed.
  const bool write_only = (fi->flags & O_ACCMODE) == O_WRONLY;
  fi->direct_io = options.file_cache && !write_only ? 0 : 1;
  fi->keep_cache = options.file_cache ? 1 : 0;
}

void FileSystem::Impl::op_init(void* userdata, fuse_conn_info* conn) {
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // Replies from a provider's local file go to the device by splice (see op_read).
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
  // Listings carry the entries' attributes only while the kernel may keep them: with no
  // time-out it would ask again for each entry anyway.
  auto& s = *static_cast<Impl*>(userdata);
  if (s.options.metadata_cache && (conn->capable & FUSE_CAP_READDIRPLUS)) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    // Every page of a listing, not only the first (`ls -l` reads them all before it
    // looks at one entry).
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  } else {
    conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
  }
  // Must match the mount option (libfuse checks both).
  conn->max_read = max_read_size();
}

void FileSystem::Impl::op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  guarded(req, Request::Lookup, [&] {
    std::string path;
    if (int error = s.child_request_path(scope.pid, parent, name, ENOENT, path)) return error;
    auto info = s.provider.look_up(path);
    if (!info) return ENOENT;
    return s.reply_entry(req, parent, name, *info, path);
  });
}

void FileSystem::Impl::op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  self(req).nodes.forget(ino, nlookup);
  fuse_reply_none(req);
}

void FileSystem::Impl::op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  auto& s = self(req);
  for (size_t i = 0; i < count; ++i) s.nodes.forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void FileSystem::Impl::op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  guarded(req, Request::GetAttr, [&] {
    auto node = s.node_of(ino);
    auto info = s.info_of(*node);
    if (!info) return ENOENT;
    auto st = to_stat(*info, s.handle_path(*node), s.owner);
    if (!s.nodes.is_linked(*node)) st.st_nlink = 0;  // a deleted or replaced item still open
    answer::attr(req, &st, s.timeout());
    return 0;
  });
}

void FileSystem::Impl::op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  s.note_change();
  guarded(req, Request::SetAttr, [&] {
    auto node = s.node_of(ino);
    std::shared_lock io(node->state().io_mutex);
    if (!s.nodes.is_linked(*node)) return s.set_detached_attributes(req, *node, attr, to_set);
    auto path = s.nodes.path(*node);
    auto info = s.info_of(path);
    if (!info) return ENOENT;
    // Refused before anything else of the request changes.
    if (int refused = mode_or_owner_refusal(*info, path, s.owner, *attr, to_set)) return refused;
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
    info = s.info_of(path);
    if (!info) return ENOENT;
    auto st = to_stat(*info, path, s.owner);
    answer::attr(req, &st, s.timeout());
    return 0;
  });
}

AttributeChange FileSystem::Impl::time_change(const struct stat* attr, int to_set) {
  AttributeChange change;
  auto now = std::chrono::system_clock::now();
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) change.last_access_time = now;
  else if (to_set & FUSE_SET_ATTR_ATIME) change.last_access_time = from_timespec(attr->st_atim);
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) change.last_write_time = now;
  else if (to_set & FUSE_SET_ATTR_MTIME) change.last_write_time = from_timespec(attr->st_mtim);
  return change;
}

int FileSystem::Impl::set_detached_attributes(fuse_req_t req, Node& node, const struct stat* attr, int to_set) {
  auto info = info_of(node);
  if (!info) return ENOENT;  // deleted or replaced while nothing had it open
  if (int refused = mode_or_owner_refusal(*info, handle_path(node), owner, *attr, to_set)) return refused;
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
    NodeState& state = node.state();
    std::lock_guard lock(state.context_mutex);
    if (state.detached_as) state.detached_as->info = *info;
  }
  auto st = to_stat(*info, handle_path(node), owner);
  st.st_nlink = 0;
  answer::attr(req, &st, timeout());
  return 0;
}

void FileSystem::Impl::op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  if (wants_write(fi->flags)) s.note_change();
  guarded(req, open_request(fi->flags), [&] {
    if (s.is_denied(scope.pid)) return EACCES;
    auto node = s.node_of(ino);
    std::shared_lock io(node->state().io_mutex);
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
    if (answer::open(req, fi) != 0) s.release_file(handle);
    return 0;
  });
}

void FileSystem::Impl::op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
  std::shared_lock busy(handle->busy);
  // Set after the provider answered and before the kernel gets the bytes: the read that
  // makes a provider fetch a file's content is not yet one the kernel keeps pages of.
  auto given = [&] { handle->node->state().content_given = true; };
  guarded(req, Request::Read, [&] {
    std::shared_lock io(handle->node->state().io_mutex);
    auto target = s.reach(*handle->node);
    if (!target) return ESTALE;
    const auto& path = target->path;
    const auto& file = target->context;
    thread_local std::vector<char> buffer;
    if (auto range = s.provider.read_file_fd(path, file, off, size)) {
      size_t length = std::min(range->size, size);
      if (length == 0 || range->fd < 0) {
        if (range->fd < 0 && length > 0) return EIO;
        answer::buf(req, nullptr, 0);
        return 0;
      }
      given();
      if (length <= kCopiedReadMax) {
        // A small read is one read and one reply; a splice costs a header, the splice in,
        // and a second try and a read where the file ends short of the request.
        if (buffer.size() < length) buffer.resize(length);
        ssize_t got;
        do {
          got = ::pread(range->fd, buffer.data(), length, range->position);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return errno;
        answer::buf(req, buffer.data(), static_cast<size_t>(got));
        return 0;
      }
      // libfuse splices the pages from the file into the device when it can, and
      // otherwise reads them into a buffer of its own; either way it replies, with
      // an error when the file cannot be read.
      fuse_bufvec data = FUSE_BUFVEC_INIT(length);
      data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
      data.buf[0].fd = range->fd;
      data.buf[0].pos = range->position;
      answer::data(req, &data, FUSE_BUF_SPLICE_MOVE);
      return 0;
    }
    if (buffer.size() < size) buffer.resize(size);
    size_t got = s.provider.read_file(path, file, off, std::span<char>(buffer.data(), size));
    given();
    answer::buf(req, buffer.data(), std::min(got, size));
    return 0;
  });
}

void FileSystem::Impl::op_write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t off, fuse_file_info* fi) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  s.note_change();
  auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
  std::shared_lock busy(handle->busy);
  handle->node->state().content_given = true;  // the kernel keeps what is written
  guarded(req, Request::Write, [&] {
    std::shared_lock io(handle->node->state().io_mutex);
    auto target = s.reach(*handle->node);
    if (!target) return ESTALE;
    size_t written = s.provider.write_file(target->path, target->context, off, std::span<const char>(data, size));
    answer::write(req, std::min(written, size));
    return 0;
  });
}

void FileSystem::Impl::op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  self(req).note_change();
  const pid_t closing = caller(req);
  auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
  std::shared_lock busy(handle->busy);
  guarded(req, Request::Flush, [&] {
    // The release that follows the last close carries no pid: remember who closed.
    auto name = executable_file_name(closing);
    if (!name.empty()) {
      std::lock_guard lock(handle->mutex);
      handle->flush_process = name;
    }
    answer::err(req, 0);
    return 0;
  });
}

void FileSystem::Impl::op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  self(req).note_change();
  inside_handler = true;
  self(req).release_file(reinterpret_cast<FileHandle*>(fi->fh));
  inside_handler = false;
  answer::err(req, 0);
}

void FileSystem::Impl::op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  guarded(req, Request::OpenDir, [&] {
    if (s.is_denied(scope.pid)) return EACCES;
    auto node = s.node_of(ino);
    std::shared_lock io(node->state().io_mutex);
    if (!s.nodes.is_linked(*node)) return ENOENT;
    auto path = s.nodes.path(*node);
    auto* raw = s.register_open(s.dirs, node, path, kAccessReadData | kAccessReadAttributes);
    fi->fh = reinterpret_cast<uint64_t>(raw);
    if (answer::open(req, fi) != 0) s.release_dir(raw);
    return 0;
  });
}

void FileSystem::Impl::op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  list_directory(req, size, off, fi, false);
}

void FileSystem::Impl::op_readdirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  list_directory(req, size, off, fi, true);
}

void FileSystem::Impl::list_directory(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  auto* handle = reinterpret_cast<DirHandle*>(fi->fh);
  std::shared_lock busy(handle->busy);
  guarded(req, Request::ReadDir, [&] {
    std::shared_lock io(handle->node->state().io_mutex);
    auto path = s.handle_path(*handle->node);
    // A folder deleted while open lists nothing, whatever now has its name.
    const bool gone = !s.nodes.is_linked(*handle->node);
    std::lock_guard lock(handle->mutex);
    // A pass from the start: the first one of this handle (wherever it reads first), a
    // rewind, or a seek back into a listing whose pass was let go at its end.
    const size_t first = static_cast<size_t>(std::max<off_t>(off, 0));
    const bool no_pass = handle->entries.empty() && handle->dropped_size == 0;
    if (first == 0 || no_pass || first < handle->dropped_size) s.make_pass(*handle, path, gone);
    s.extend_pass(*handle, path, gone, plus, first, size);
    // Attributes only for a caller that could look the entries up, and never for the
    // entries of a folder that lost its name.
    if (plus && (off == 0 || handle->judged_pid != scope.pid)) {
      handle->judged_pid = scope.pid;
      handle->judged_denied = s.is_denied(scope.pid);
    }
    const bool attributes = plus && !gone && !handle->judged_denied;
    const bool from_pass = attributes && s.pass_current(*handle);
    DirHandle::Page page;
    if (handle->ahead && from_pass && handle->ahead->first == first && handle->ahead->size == size) {
      page = std::move(*handle->ahead);
      handle->ahead.reset();
    } else {
      s.drop_ahead(*handle);
      page.first = first;
      page.size = size;
      s.fill_page(req, *handle, path, plus, attributes, from_pass, page);
    }
    if (answer::buf(req, page.buffer.data(), page.used) != 0) {
      for (auto id : page.handed) s.nodes.forget(id, 1);
      return 0;
    }
    // The end was read: the pass goes now, not when the handle is closed (the next
    // listing may well start first, and a pass of 100,000 entries is megabytes).
    if (page.used == 0 && first > 0 && first >= handle->entries.size() && !handle->entries.empty()) {
      handle->dropped_size = handle->entries.size();
      std::deque<DirHandle::Listed>().swap(handle->entries);
      return 0;
    }
    // While the kernel takes this page in, the next one is made from the pass, so that it
    // goes out as soon as it is asked for (from the same offset, with the same size).
    // The page is answered: nothing here may fail the request (a provider's failure
    // comes again when that page is asked for).
    if (from_pass && page.next > page.first) {
      DirHandle::Page next;
      next.first = page.next;
      next.size = size;
      next.buffer = std::move(page.buffer);
      try {
        s.extend_pass(*handle, path, gone, plus, next.first, size);
        if (next.first < handle->entries.size() && s.pass_current(*handle)) {
          s.fill_page(nullptr, *handle, path, plus, attributes, true, next);
          handle->ahead = std::move(next);
        }
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        for (auto id : next.handed) s.nodes.forget(id, 1);
      }
    }
    return 0;
  });
}

void FileSystem::Impl::make_pass(DirHandle& handle, const std::string& path, bool gone) {
  drop_ahead(handle);
  shown.listed(path);
  handle.restart = handle.enumerated;
  handle.more = !gone;
  handle.entries.clear();
  handle.dropped_size = 0;
  handle.listed_changes = changes.load();
  handle.listed_at = std::chrono::steady_clock::now();
  handle.listed_current = true;
  FileInfo directory;
  directory.attributes = kAttributeDirectory;
  handle.entries.emplace_back(".", directory);
  handle.entries.emplace_back("..", directory);
}

void FileSystem::Impl::extend_pass(DirHandle& handle, const std::string& path, bool gone, bool plus, size_t first,
                                   size_t size) {
  if (gone) handle.more = false;
  // No entry takes less room in a reply than one with a one-byte name.
  const size_t smallest = plus ? fuse_add_direntry_plus(nullptr, nullptr, 0, "x", nullptr, 0)
                               : fuse_add_direntry(nullptr, nullptr, 0, "x", nullptr, 0);
  const size_t wanted = first + size / smallest + 1;
  std::vector<DirEntry> batch;
  while (handle.more && handle.entries.size() < wanted) {
    batch.clear();
    const size_t added =
        provider.enumerate_directory_batch(path, handle.enumeration, "*", handle.restart, batch, kEnumerationBatch);
    handle.restart = false;  // only once the provider took it (a failed ask restarts again)
    handle.enumerated = true;
    if (added == 0) handle.more = false;
    for (auto& entry : batch) {
      if (listable_name(entry.name)) {
        handle.listed_current = handle.listed_current && entry.current;
        handle.entries.emplace_back(std::move(entry.name), entry.current ? *entry.current : entry.info);
      } else {
        std::fprintf(stderr, "velmo fskit: %s holds an entry whose name cannot exist here (%zu bytes): %s\n",
                     path.c_str(), entry.name.size(), loggable(entry.name).c_str());
      }
    }
  }
}

void FileSystem::Impl::fill_page(fuse_req_t req, DirHandle& handle, const std::string& path, bool plus,
                                 bool attributes, bool from_pass, DirHandle::Page& page) {
  page.buffer.resize(page.size);
  page.used = 0;
  page.handed.clear();
  const size_t size = page.size;
  char* buffer = page.buffer.data();
  size_t& used = page.used;
  const std::string prefix = path == "\\" ? path : path + "\\";
  size_t i = page.first;
  // From the pass, the nodes of all the entries the page holds are found in one go.
  std::vector<NodeId> ids;
  size_t next_id = 0;
  try {
    if (from_pass) {
      std::vector<std::string_view> names;
      for (size_t end = page.first, room = size; end < handle.entries.size(); ++end) {
        const auto& entry = handle.entries[end];
        const size_t need = fuse_add_direntry_plus(req, nullptr, 0, entry.name.c_str(), nullptr, 0);
        if (need > room) break;
        room -= need;
        if (end >= 2) names.push_back(entry.name);
      }
      nodes.add_lookup_ids(handle.node->id, names, ids);
      for (NodeId id : ids)
        if (id) page.handed.push_back(id);
    }
    for (; i < handle.entries.size(); ++i) {
      const auto& entry = handle.entries[i];
      const FileInfo& info = entry.info;
      const bool dots = i < 2;
      const auto next = static_cast<off_t>(i + 1);
      // Only an item without a number of its own (and an entry asked afresh) needs its path.
      auto entry_path = [&] { return dots ? path : prefix + entry.name; };
      const bool own_inode = info.inode || info.file_index > 0;
      if (!plus) {
        struct stat st {};
        st.st_ino = own_inode ? inode_of(info, {}) : inode_of(info, entry_path());
        st.st_mode = info.is_directory() ? S_IFDIR : S_IFREG;
        size_t need = fuse_add_direntry(req, buffer + used, size - used, entry.name.c_str(), &st, next);
        if (need > size - used) break;
        used += need;
        continue;
      }
      size_t need = fuse_add_direntry_plus(req, nullptr, 0, entry.name.c_str(), nullptr, next);
      if (need > size - used) break;
      fuse_entry_param e{};
      e.attr.st_ino = own_inode ? inode_of(info, {}) : inode_of(info, entry_path());
      e.attr.st_mode = info.is_directory() ? S_IFDIR : S_IFREG;
      // "." and ".." carry no node: the kernel links neither and takes no lookup.
      if (!dots && attributes) {
        NodeId node = 0;
        if (from_pass) {
          node = next_id < ids.size() ? ids[next_id++] : 0;
          if (node) fill_entry(e, node, info, own_inode ? std::string() : entry_path());
        } else if (auto listed = listed_entry(handle.node->id, entry.name, entry_path(), e)) {
          node = listed->id;
          page.handed.push_back(node);
        }
      }
      fuse_add_direntry_plus(req, buffer + used, size - used, entry.name.c_str(), &e, next);
      used += need;
    }
  } catch (...) {
    for (auto id : page.handed) nodes.forget(id, 1);  // no reply hands them over
    page.handed.clear();
    throw;
  }
  page.next = i;
}

void FileSystem::Impl::drop_ahead(DirHandle& handle) {
  if (!handle.ahead) return;
  for (auto id : handle.ahead->handed) nodes.forget(id, 1);
  handle.ahead.reset();
}

bool FileSystem::Impl::pass_current(const DirHandle& handle) const {
  const auto age = std::chrono::steady_clock::now() - handle.listed_at;
  return handle.listed_current && changes.load() == handle.listed_changes &&
         age < std::chrono::duration<double>(timeout());
}

std::shared_ptr<Node> FileSystem::Impl::listed_entry(NodeId parent, const std::string& name, const std::string& path,
                                                    fuse_entry_param& entry) {
  std::optional<FileInfo> info;
  try {
    info = provider.get_file_info(path);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return nullptr;  // its own look-up will report the error
  }
  if (!info) return nullptr;
  auto node = nodes.add_lookup(parent, name);
  if (node) fill_entry(entry, *node, *info, path);
  return node;
}

void FileSystem::Impl::op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  inside_handler = true;
  self(req).release_dir(reinterpret_cast<DirHandle*>(fi->fh));
  inside_handler = false;
  answer::err(req, 0);
}

void FileSystem::Impl::op_statfs(fuse_req_t req, fuse_ino_t) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  guarded(req, Request::StatFs, [&] {
    auto volume = s.provider.volume_size();
    struct statvfs st {};
    st.f_bsize = st.f_frsize = 4096;
    st.f_blocks = volume.total_bytes / 4096;
    st.f_bfree = st.f_bavail = volume.free_bytes / 4096;
    st.f_files = st.f_ffree = 1u << 20;
    st.f_namemax = 255;
    answer::statfs(req, &st);
    if (s.stopping) fuse_session_exit(s.session);
    return 0;
  });
}

int FileSystem::Impl::child_request_path(pid_t pid, fuse_ino_t parent, const char* name, int bad_name,
                                          std::string& path) {
  if (is_denied(pid)) return EACCES;
  if (name_has_backslash(name)) return bad_name;
  auto found = nodes.child_path(parent, name);
  if (!found) return ENOENT;
  path = std::move(*found);
  return 0;
}

int FileSystem::Impl::make_item(fuse_req_t req, fuse_ino_t parent, const char* name, uint32_t attributes) {
  std::string path;
  if (uncreatable_name(name)) return EINVAL;
  if (int error = child_request_path(current_request->pid, parent, name, EINVAL, path)) return error;
  if (provider.get_file_info(path)) return EEXIST;
  Context context;
  provider.create_file(path, kAccessReadData | kAccessWriteData, attributes, context);
  try {
    provider.close_file(path, context);
  } catch (...) {
  }
  auto info = provider.get_file_info(path);
  if (!info) return ENOENT;
  return reply_entry(req, parent, name, *info, path);
}

void FileSystem::Impl::op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  s.note_change();
  guarded(req, Request::MkDir, [&] { return s.make_item(req, parent, name, kAttributeDirectory); });
}

void FileSystem::Impl::op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  s.note_change();
  guarded(req, Request::MkNod, [&] {
    if (!S_ISREG(mode)) return EPERM;
    return s.make_item(req, parent, name, (mode & 0222) ? kAttributeNormal : kAttributeReadOnly);
  });
}

// The service has no links: as on file systems without them (vfat), EPERM.
void FileSystem::Impl::op_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { answer::err(req, EPERM); }

void FileSystem::Impl::op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { answer::err(req, EPERM); }

void FileSystem::Impl::op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  s.note_change();
  guarded(req, Request::Create, [&] {
    std::string path;
    if (uncreatable_name(name)) return EINVAL;
    if (int error = s.child_request_path(scope.pid, parent, name, EINVAL, path)) return error;
    auto existing = s.provider.get_file_info(path);
    FileHandle* handle = nullptr;
    std::shared_ptr<Node> node;
    if (existing) {
      if (fi->flags & O_EXCL) return EEXIST;
      if (existing->is_directory()) return EISDIR;
      if (wants_write(fi->flags) && (existing->attributes & kAttributeReadOnly)) return EACCES;
      node = s.nodes.add_lookup(parent, name);
      if (!node) return ENOENT;
      try {
        std::shared_lock io(node->state().io_mutex);
        handle = s.open_handle(node, path, fi->flags);
      } catch (...) {
        s.nodes.forget(node->id, 1);
        throw;
      }
    } else {
      node = s.nodes.add_lookup(parent, name);
      if (!node) return ENOENT;
      auto owned = std::make_unique<FileHandle>(node);
      try {
        NodeState& state = node->state();
        std::lock_guard open_lock(state.open_mutex);
        Context file = s.context_of(*node);
        s.provider.create_file(path, access_of(fi->flags),
                               (mode & 0222) ? kAttributeNormal : kAttributeNormal | kAttributeReadOnly, file);
        std::lock_guard lock(state.context_mutex);
        state.context = file;
        ++state.handles;
      } catch (...) {
        s.nodes.forget(node->id, 1);
        throw;
      }
      std::lock_guard lock(s.handles_mutex);
      s.files.insert(owned.get());
      handle = owned.release();
    }
    auto info = s.provider.get_file_info(path);
    if (!info) {
      // The provider made nothing: the name still does not exist.
      s.release_file(handle);
      s.nodes.forget(node->id, 1);
      return ENOENT;
    }
    fuse_entry_param entry;
    s.fill_entry(entry, *node, *info, path);
    fi->fh = reinterpret_cast<uint64_t>(handle);
    s.set_open_flags(fi);
    if (answer::create(req, &entry, fi) != 0) {
      s.release_file(handle);
      s.nodes.forget(node->id, 1);
    }
    return 0;
  });
}

namespace {

// The provider's change_begins and change_ends around a delete or rename.
class ChangeBracket {
 public:
  ChangeBracket(Provider& provider, const std::string& path, const std::string& new_path) : provider_(provider) {
    provider_.change_begins(path, new_path);
  }
  ~ChangeBracket() {
    try {
      provider_.change_ends();
    } catch (...) {
    }
  }
  ChangeBracket(const ChangeBracket&) = delete;
  ChangeBracket& operator=(const ChangeBracket&) = delete;

 private:
  Provider& provider_;
};

}  // namespace

int FileSystem::Impl::remove_item(fuse_ino_t parent, const char* name, bool directory) {
  auto path = nodes.child_path(parent, name);
  if (!path) return ENOENT;
  auto info = provider.get_file_info(*path);
  if (!info) return ENOENT;
  if (directory && !info->is_directory()) return ENOTDIR;
  if (!directory && info->is_directory()) return EISDIR;
  if (directory && !provider.is_directory_empty(*path)) return ENOTEMPTY;
  if (!provider.can_file_be_deleted(*path, *info)) return EACCES;
  ChangeBracket bracket(provider, *path, {});
  // Requests through the item's open handles wait until it is detached.
  auto node = nodes.find_child(parent, name);
  std::unique_lock<std::shared_mutex> io;
  if (node) io = std::unique_lock(node->state().io_mutex);
  provider.delete_file(*path);
  nodes.unlink(parent, name);
  if (node) detach(*node, *path, *info);
  return 0;
}

void FileSystem::Impl::remove_request(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  s.note_change();
  guarded(req, directory ? Request::RmDir : Request::Unlink, [&] {
    int error = s.remove_item(parent, name, directory);
    if (error == 0) answer::err(req, 0);
    return error;
  });
}

void FileSystem::Impl::op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  remove_request(req, parent, name, false);
}

void FileSystem::Impl::op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  remove_request(req, parent, name, true);
}

void FileSystem::Impl::op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
                      const char* new_name, unsigned int flags) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  s.note_change();
  guarded(req, Request::Rename, [&] {
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return EINVAL;
    if (uncreatable_name(new_name)) return EINVAL;
    auto path = s.nodes.child_path(parent, name);
    auto new_path = s.nodes.child_path(new_parent, new_name);
    if (!path || !new_path) return ENOENT;
    fuse_ino_t to_parent = new_parent;
    std::string to_name = new_name;
    // A provider whose names ignore case shows Dir1 also as dir1, so "mv Dir1 dir1" finds
    // dir1 taken, takes it for a folder to move into and asks for dir1/Dir1: the folder
    // is the item itself, and the request means the spelling of that folder's name.
    bool respelled = false;
    if (std::strcmp(name, new_name) == 0 && new_parent != FUSE_ROOT_ID) {
      if (auto into = s.nodes.get(new_parent)) {
        const std::string into_path = s.nodes.path(*into);
        const auto cut = into_path.find_last_of('\\');
        const std::string into_parent = cut == 0 ? std::string("\\") : into_path.substr(0, cut);
        auto above = cut == std::string::npos ? nullptr : s.nodes.find_path(into_parent);
        if (above && into_path != *path && s.provider.same_item(*path, into_path)) {
          respelled = true;
          to_parent = above->id;
          to_name = into_path.substr(cut + 1);
          new_path = into_path;
        }
      }
    }
    // The refusals of rename(2) for what the two paths hold. Asked before the provider
    // prepares the change (change_begins may stop work of the item's that then starts
    // over), so that a refused rename begins nothing; asked again once the items are
    // locked, as they may have changed meanwhile.
    auto look = [&](std::optional<FileInfo>& source, std::optional<FileInfo>& target) {
      source = s.provider.get_file_info(*path);
      target.reset();
      if (source && *new_path != *path) target = s.provider.get_file_info(*new_path);
      // Another spelling of the same item (a provider that ignores case) is no replacement.
      return target && !((target->inode && target->inode == source->inode) ||
                          (target->file_index > 0 && target->file_index == source->file_index) ||
                          s.provider.same_item(*path, *new_path));
    };
    auto refusal = [&](const std::optional<FileInfo>& source, const std::optional<FileInfo>& target,
                       bool replaces) -> int {
      if (!source) return ENOENT;
      if (!replaces) return 0;
      if (flags & RENAME_NOREPLACE) return EEXIST;
      if (target->is_directory() && !source->is_directory()) return EISDIR;
      if (!target->is_directory() && source->is_directory()) return ENOTDIR;
      if (target->is_directory() && !s.provider.is_directory_empty(*new_path)) return ENOTEMPTY;
      if (target->attributes & kAttributeReadOnly) return EACCES;
      return 0;
    };
    std::optional<FileInfo> source, target;
    bool replaces = look(source, target);
    if (int refused = refusal(source, target, replaces)) return refused;
    ChangeBracket bracket(s.provider, *path, *new_path);
    // Requests through handles of the moved item and of the one it replaces wait until
    // the table has the new names and the replaced item is detached.
    auto moved = s.nodes.find_child(parent, name);
    auto replaced = s.nodes.find_child(to_parent, to_name);
    if (replaced == moved) replaced = nullptr;
    std::unique_lock<std::shared_mutex> moved_io, replaced_io;
    if (moved && replaced) {
      std::lock(moved->state().io_mutex, replaced->state().io_mutex);
      moved_io = std::unique_lock(moved->state().io_mutex, std::adopt_lock);
      replaced_io = std::unique_lock(replaced->state().io_mutex, std::adopt_lock);
    } else if (moved) {
      moved_io = std::unique_lock(moved->state().io_mutex);
    } else if (replaced) {
      replaced_io = std::unique_lock(replaced->state().io_mutex);
    }
    replaces = look(source, target);
    if (int refused = refusal(source, target, replaces)) return refused;
    s.provider.rename_or_move_file(*path, *new_path);
    s.nodes.rename(parent, name, to_parent, to_name);
    if (replaced && replaces) s.detach(*replaced, *new_path, *target);
    answer::err(req, 0);
    if (respelled) {
      // The kernel now holds the item below the folder it took for another one: both of
      // its entries go, and the next look-up finds the item under its new name.
      std::lock_guard lock(s.notifier_mutex);
      if (s.notifier)
        s.notifier->post_task([impl = &s, into = new_parent, leaf = std::string(name), to_parent, to_name] {
          if (fuse_session* se = impl->session) {
            fuse_lowlevel_notify_inval_entry(se, into, leaf.c_str(), leaf.size());
            fuse_lowlevel_notify_inval_entry(se, to_parent, to_name.c_str(), to_name.size());
          }
        });
    }
    return 0;
  });
}

void FileSystem::Impl::reply_xattr_value(fuse_req_t req, const std::string& value, size_t size, int& error) {
  if (size == 0) {
    answer::xattr(req, value.size());
  } else if (size < value.size()) {
    error = ERANGE;
  } else {
    answer::buf(req, value.data(), value.size());
  }
}

int FileSystem::Impl::missing_xattr(const char* name) {
  // Only user attributes exist here (ours); security labels, ACLs and the like are not
  // supported at all. Saying so (rather than "none set") lets programs that ask for them
  // once per file, such as ls -l, stop asking after the first: each question would be a
  // round trip to this process.
  return std::strncmp(name, "user.", 5) == 0 ? ENODATA : ENOTSUP;
}

void FileSystem::Impl::op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  guarded(req, Request::GetXattr, [&] {
    if (ino == FUSE_ROOT_ID) {
      if (std::strcmp(name, kVolumeLabelXattr) == 0) {
        int error = 0;
        reply_xattr_value(req, s.options.volume_label, size, error);
        return error;
      }
      if (std::strcmp(name, kVolumeSerialXattr) == 0) {
        char serial[9];
        std::snprintf(serial, sizeof serial, "%08X", static_cast<unsigned>(s.options.volume_serial));
        int error = 0;
        reply_xattr_value(req, serial, size, error);
        return error;
      }
    }
    bool index = std::strcmp(name, kIndexXattr) == 0;
    if (!index && std::strcmp(name, kAttributesXattr) != 0) return missing_xattr(name);
    auto info = s.info_of(ino);
    if (!info) return ENOENT;
    auto value = index ? std::to_string(std::max<int64_t>(info->file_index, 0)) : std::to_string(info->attributes);
    int error = 0;
    reply_xattr_value(req, value, size, error);
    return error;
  });
}

// The drive's own attributes are read by name only: listed, they would be copied with
// the file (cp -a, rsync -X) onto disks where they mean nothing. Nothing else is kept.
void FileSystem::Impl::op_listxattr(fuse_req_t req, fuse_ino_t, size_t size) {
  guarded(req, Request::ListXattr, [&] {
    int error = 0;
    reply_xattr_value(req, std::string(), size, error);
    return error;
  });
}

void FileSystem::Impl::refuse_xattr_change(fuse_req_t req, const char* name) {
  answer::err(req, std::strncmp(name, "user.velmo.", 11) == 0 ? EPERM : ENOTSUP);
}

void FileSystem::Impl::op_setxattr(fuse_req_t req, fuse_ino_t, const char* name, const char*, size_t, int) {
  refuse_xattr_change(req, name);
}

void FileSystem::Impl::op_access(fuse_req_t req, fuse_ino_t ino, int mask) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  guarded(req, Request::Access, [&] {
    auto info = s.info_of(ino);
    if (!info) return ENOENT;
    if ((mask & W_OK) && (info->attributes & kAttributeReadOnly)) return EACCES;
    answer::err(req, 0);
    return 0;
  });
}

void FileSystem::Impl::op_fallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  auto& s = self(req);
  RequestScope scope(caller(req));
  s.note_change();
  auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
  std::shared_lock busy(handle->busy);
  guarded(req, Request::Fallocate, [&] {
    if (mode & ~FALLOC_FL_KEEP_SIZE) return EOPNOTSUPP;
    std::shared_lock io(handle->node->state().io_mutex);
    auto target = s.reach(*handle->node);
    if (!target) return ESTALE;
    int64_t end = offset + length;
    s.provider.set_allocation_size(target->path, target->context, end);
    if (!(mode & FALLOC_FL_KEEP_SIZE)) {
      auto info = s.info_of(*handle->node);
      if (info && info->size < end) s.provider.set_end_of_file(target->path, target->context, end);
    }
    answer::err(req, 0);
    return 0;
  });
}

fuse_lowlevel_ops FileSystem::Impl::operations() {
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.mknod = op_mknod;
  ops.symlink = op_symlink;
  ops.link = op_link;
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
  ops.readdirplus = op_readdirplus;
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

}  // namespace platform::fskit
