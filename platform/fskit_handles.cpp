// Open handles and the per-file contexts they share, items that lost their name while
// open, and the delivery of change notifications to the kernel.
#include "fskit_impl.h"

namespace platform::fskit {

// An inode the table no longer holds is thrown as kErrorFileNotFound, which guarded turns into
// ENOENT.
std::shared_ptr<Node> FileSystem::Impl::node_of(fuse_ino_t ino) {
  auto node = nodes.get(ino);
  if (!node) throw Error(kErrorFileNotFound);
  return node;
}

std::optional<FileInfo> FileSystem::Impl::info_of(const std::string& path) {
  auto info = provider.get_file_info(path);
  if (!info && path == "\\") {
    // The root always exists, whatever the provider knows about it.
    FileInfo root;
    root.attributes = kAttributeDirectory;
    return root;
  }
  return info;
}

// The detached record is checked first, so an item that lost its name answers with what it was,
// not with whatever its old path names now; a node unlinked without a detach gives nullopt rather
// than another item's information.
std::optional<FileInfo> FileSystem::Impl::info_of(Node& node) {
  if (NodeState* state = node.state_if_made()) {
    std::lock_guard lock(state->context_mutex);
    if (state->detached) return state->detached_as->info;
  }
  if (!nodes.is_linked(node)) return std::nullopt;
  return info_of(nodes.path(node));
}

Context FileSystem::Impl::context_of(Node& node) {
  NodeState* state = node.state_if_made();
  if (!state) return nullptr;  // never opened
  std::lock_guard lock(state->context_mutex);
  return state->context;
}

// A detached item the provider did not accept gets no reach at all: its old path may already name
// a different item.
std::optional<FileSystem::Impl::Reach> FileSystem::Impl::reach(Node& node) {
  if (NodeState* state = node.state_if_made()) {
    std::lock_guard lock(state->context_mutex);
    if (state->detached) {
      if (!state->detached_served) return std::nullopt;
      return Reach{state->detached_as->path, state->context};
    }
  }
  return Reach{nodes.path(node), context_of(node)};
}

std::string FileSystem::Impl::handle_path(Node& node) {
  if (NodeState* state = node.state_if_made()) {
    std::lock_guard lock(state->context_mutex);
    if (state->detached) return state->detached_as->path;
  }
  return nodes.path(node);
}

void FileSystem::Impl::detach(Node& node, const std::string& path, const FileInfo& info) {
  NodeState& state = node.state();
  std::lock_guard open_lock(state.open_mutex);
  Context context;
  {
    std::lock_guard lock(state.context_mutex);
    if (state.handles == 0 || state.detached) return;  // nothing open: nothing to keep
    context = state.context;
  }
  bool served = false;
  // Folders are never offered to file_detached, and a provider that throws counts as not serving
  // the item, so reach then refuses its handles.
  if (!info.is_directory()) {
    try {
      served = provider.file_detached(path, context);
    } catch (...) {
      served = false;
    }
  }
  auto as = std::make_unique<NodeState::Detached>(NodeState::Detached{path, info});
  std::lock_guard lock(state.context_mutex);
  state.context = context;
  state.detached = true;
  state.detached_served = served;
  state.detached_as = std::move(as);
}

// For "\a\b" the parent is "\a" and the name is "b"; for "\b" the cut is at 0, so the parent is
// the root "\". A path with no backslash, or one ending in one, is ignored.
void FileSystem::Impl::detach_removed(const std::string& path, const Context& context, const FileInfo& info) {
  auto cut = path.find_last_of('\\');
  if (cut == std::string::npos || cut + 1 >= path.size()) return;
  const std::string parent_path = cut == 0 ? "\\" : path.substr(0, cut);
  const std::string name = path.substr(cut + 1);
  auto parent = nodes.find_path(parent_path);
  auto node = nodes.find_path(path);
  if (!parent || !node) return;
  {
    // Requests through its handles wait until it is detached (as for a delete).
    NodeState& state = node->state();
    std::unique_lock<std::shared_mutex> io(state.io_mutex);
    {
      std::lock_guard lock(state.context_mutex);
      // The notice is acted on only while the same context is still open here; otherwise it
      // concerns an open that has already ended, or nothing is open.
      if (state.detached || state.handles == 0 || state.context != context) return;
    }
    // Looked up again under io_mutex, because a rename or delete may have moved the node between
    // the first lookup and the lock.
    if (nodes.find_path(path) != node) return;
    nodes.unlink(parent->id, name);
    detach(*node, path, info);
  }
  // The kernel's entry is dropped after every lock is released; without a session there is nothing
  // to tell.
  if (fuse_session* se = session) fuse_lowlevel_notify_inval_entry(se, parent->id, name.c_str(), name.size());
}

Context FileSystem::Impl::open_locked(Node& node, const std::string& path, uint32_t access) {
  NodeState& state = node.state();
  Context context = context_of(node);
  int handles;
  {
    std::lock_guard lock(state.context_mutex);
    handles = state.handles;
  }
  // The provider sees an open only for the first handle unless call_all_open_close is set. If
  // open_file throws, the handle count below is never raised.
  if (options.call_all_open_close || handles == 0) provider.open_file(path, access, context);
  std::lock_guard lock(state.context_mutex);
  state.context = context;
  ++state.handles;
  return context;
}

void FileSystem::Impl::close_node(Node& node, const std::string& path) {
  NodeState& state = node.state();
  std::lock_guard open_lock(state.open_mutex);
  Context context = context_of(node);
  bool last;
  {
    std::lock_guard lock(state.context_mutex);
    last = state.handles <= 1;
  }
  // With handles at 1 (or, defensively, 0), this close is the last one; the provider hears of
  // earlier closes only with call_all_open_close.
  if (options.call_all_open_close || last) {
    try {
      provider.close_file(path, context);
    } catch (...) {
      // A close cannot fail for the application; the handle is gone either way.
    }
  }
  std::lock_guard lock(state.context_mutex);
  state.handles = std::max(0, state.handles - 1);
  // Clearing the context on the last close makes the next first open start from nullptr.
  state.context = last ? nullptr : context;
}

void FileSystem::Impl::release_file(FileHandle* handle) {
  {
    std::lock_guard lock(handles_mutex);
    // A handle no longer in files has already been released, and is left alone.
    if (!files.erase(handle)) return;
  }
  { std::unique_lock busy(handle->busy); }  // requests still running through it end first
  std::string recorded;
  {
    std::lock_guard lock(handle->mutex);
    recorded = handle->flush_process;
  }
  // Release carries no pid, so the close runs as pid 0 with the name recorded at flush for the
  // provider.
  RequestScope scope(0, &recorded);
  {
    // Held shared, so a detach (exclusive) cannot change the path between handle_path and the
    // close.
    std::shared_lock io(handle->node->state().io_mutex);
    close_node(*handle->node, handle_path(*handle->node));
  }
  delete handle;
}

void FileSystem::Impl::release_dir(DirHandle* handle) {
  {
    std::lock_guard lock(handles_mutex);
    if (!dirs.erase(handle)) return;
  }
  { std::unique_lock busy(handle->busy); }  // requests still running through it end first
  std::shared_lock io(handle->node->state().io_mutex);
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
    // The page made ahead holds counted lookups of its nodes; dropping it gives them back.
    drop_ahead(*handle);
  }
  close_node(*handle->node, path);
  delete handle;
}

void FileSystem::Impl::fill_entry(fuse_entry_param& entry, NodeId node, const FileInfo& info, const std::string& path) {
  entry = {};
  entry.ino = node;
  entry.generation = 1;
  entry.attr = to_stat(info, path, owner);
  entry.attr_timeout = timeout();
  entry.entry_timeout = timeout();
}

int FileSystem::Impl::reply_entry(fuse_req_t req, fuse_ino_t parent, const char* name, const FileInfo& info,
                const std::string& path) {
  auto node = nodes.add_lookup(parent, name);
  if (!node) return ENOENT;
  fuse_entry_param entry;
  fill_entry(entry, *node, info, path);
  // When the reply does not reach the kernel, including -EINTR after an interrupt, the lookup that
  // add_lookup counted is taken back. It returns 0 because the request is answered or gone either
  // way.
  if (answer::entry(req, &entry) != 0) nodes.forget(node->id, 1);
  return 0;
}

void FileSystem::Impl::deliver(const std::string& path, ChangeAction action) {
  fuse_session* se = session;
  if (!se) return;
  auto cut = path.find_last_of('\\');
  // For "\a" the parent is the root and the name is "a"; a path without a backslash is taken as a
  // name in the root.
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
      // Offset 0 and length 0 drop the kernel's cached data and attributes; offset -1 below drops
      // the attributes alone.
      if (auto node = nodes.find_path(path)) fuse_lowlevel_notify_inval_inode(se, node->id, 0, 0);
      break;
    case ChangeAction::MetaDataModified:
      if (auto node = nodes.find_path(path)) fuse_lowlevel_notify_inval_inode(se, node->id, -1, 0);
      break;
  }
}

}  // namespace platform::fskit
