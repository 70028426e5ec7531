/*
 * Keeps a whole drive in a map from path to shared Item, guarded by one mutex, and answers the
 * kit's provider calls from it. Open and create hand back an OpenState context that counts opens
 * and keeps live_contexts in step with its lifetime; reads and writes find their item by path
 * through item_for until file_detached marks the context, after which they use the item the
 * context holds. An enumeration takes a snapshot of a directory's direct children into an
 * EnumState held in the enumeration context and hands out one entry per call. Most calls append an
 * event line, naming the originator when kit is set.
 */
#include "memory_provider.h"

#include <algorithm>

namespace fskit_test {

using fskit::Context;
using fskit::Error;

namespace {

// A directory listing frozen when an enumeration starts or restarts; next is the index of the
// entry the following call returns.
struct EnumState {
  std::vector<fskit::DirEntry> entries;
  size_t next = 0;
};

fskit::Time now() { return std::chrono::system_clock::now(); }

}  // namespace

MemoryProvider::MemoryProvider() {
  auto root = std::make_shared<Item>();
  root->info.attributes = fskit::kAttributeDirectory;
  root->info.creation_time = root->info.last_access_time = root->info.last_write_time = now();
  // The root is stored under the lone backslash; parent_of and enumerate_directory both give that
  // key special treatment.
  items_["\\"] = root;
}

std::string MemoryProvider::parent_of(const std::string& path) {
  auto cut = path.find_last_of('\\');
  // Example: "\a\b.txt" cuts at 2 and gives "\a"; "\a.txt" cuts at 0 and gives the root, as does a
  // path with no backslash at all.
  return cut == 0 || cut == std::string::npos ? "\\" : path.substr(0, cut);
}

void MemoryProvider::record(const std::string& what, const std::string& path) {
  // The originator name is fetched before mutex_ is taken, so the kit is queried without the
  // provider's lock held.
  std::string by = kit ? kit->originator_process_name() : std::string();
  std::lock_guard lock(mutex_);
  events_.push_back(what + " " + path + " by " + by);
}

std::vector<std::string> MemoryProvider::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void MemoryProvider::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void MemoryProvider::add_folder(const std::string& path, int64_t index, uint32_t attributes) {
  std::lock_guard lock(mutex_);
  auto item = std::make_shared<Item>();
  item->info.attributes = fskit::kAttributeDirectory | attributes;
  item->info.file_index = index;
  item->info.creation_time = item->info.last_access_time = item->info.last_write_time = now();
  // The parent is not checked and any item already at the path is replaced, so callers keep the
  // rule that parents exist.
  items_[path] = item;
}

void MemoryProvider::add_file(const std::string& path, const std::string& data, int64_t index, uint32_t attributes) {
  std::lock_guard lock(mutex_);
  auto item = std::make_shared<Item>();
  item->info.attributes = fskit::kAttributeArchive | attributes;
  item->info.file_index = index;
  item->info.size = item->info.allocation_size = static_cast<int64_t>(data.size());
  item->info.creation_time = item->info.last_access_time = item->info.last_write_time = now();
  item->data = data;
  items_[path] = item;
}

bool MemoryProvider::exists(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return items_.count(path) > 0;
}

std::string MemoryProvider::content(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(path);
  return it == items_.end() ? std::string() : it->second->data;
}

void MemoryProvider::set_size(const std::string& path, int64_t size) {
  std::lock_guard lock(mutex_);
  // at throws std::out_of_range for a path that has no item.
  auto& item = *items_.at(path);
  item.data.resize(static_cast<size_t>(size));
  item.info.size = item.info.allocation_size = size;
}

std::optional<fskit::FileInfo> MemoryProvider::get_file_info(const std::string& path) {
  // The hook runs before mutex_ is taken, so it may call back into the provider, for example
  // add_file, without locking itself out.
  if (before_info) before_info(path);
  std::lock_guard lock(mutex_);
  auto it = items_.find(path);
  if (it == items_.end()) return std::nullopt;
  return it->second->info;
}

std::optional<fskit::DirEntry> MemoryProvider::enumerate_directory(const std::string& directory, Context& enumeration,
                                                                   const std::string&, bool restart) {
  // A new snapshot is made only on the first call (empty context) or on restart; later calls just
  // advance next, so items added during an enumeration are not listed.
  if (restart || !enumeration) {
    record(restart ? "restart" : "enumerate", directory);
    auto state = std::make_shared<EnumState>();
    std::lock_guard lock(mutex_);
    // Example: directory "\a" gives prefix "\a\"; "\a\x" yields the name "x", while "\a\x\y" is
    // skipped because its remainder still holds a backslash.
    std::string prefix = directory == "\\" ? directory : directory + "\\";
    for (const auto& [path, item] : items_) {
      if (path == "\\" || path.rfind(prefix, 0) != 0) continue;
      auto name = path.substr(prefix.size());
      if (name.find('\\') != std::string::npos) continue;
      // The third field carries the info as of the snapshot only when list_current is set; the
      // listed hook below edits the copy that is returned, not the snapshot.
      state->entries.push_back({name, item->info, list_current ? std::optional(item->info) : std::nullopt});
    }
    enumeration = state;
  }
  // The context must hold an EnumState made above; it is freed when close_enumeration clears the
  // context.
  auto* state = static_cast<EnumState*>(enumeration.get());
  if (state->next >= state->entries.size()) return std::nullopt;
  auto entry = state->entries[state->next++];
  if (listed) listed(entry);
  return entry;
}

void MemoryProvider::close_enumeration(const std::string& directory, Context& enumeration) {
  record("close-enumeration", directory);
  enumeration = nullptr;
}

void MemoryProvider::open_file(const std::string& path, uint32_t, Context& file) {
  // A non-empty context means the kit opens a file it already holds; that only raises opens, so as
  // many closes must arrive before the context is released.
  record(file ? "open-again" : "open", path);
  std::shared_ptr<Item> item;
  {
    std::lock_guard lock(mutex_);
    auto it = items_.find(path);
    if (it == items_.end()) throw Error(fskit::kErrorFileNotFound);
    if (it->second->info.is_directory()) return;  // folders get no context, as on the drive
    item = it->second;
  }
  if (file) {
    ++static_cast<OpenState*>(file.get())->opens;
  } else {
    // OpenState raises live_contexts when made and lowers it when destroyed, so the counter
    // follows the life of the context, not the number of opens.
    file = std::make_shared<OpenState>(live_contexts, item);
  }
}

void MemoryProvider::create_file(const std::string& path, uint32_t, uint32_t attributes, Context& file) {
  record("create", path);
  std::shared_ptr<Item> item;
  {
    std::lock_guard lock(mutex_);
    // Only the direct parent must exist; creating at an existing path replaces that item.
    if (!items_.count(parent_of(path))) throw Error(fskit::kErrorFileNotFound);
    item = std::make_shared<Item>();
    item->info.attributes = (attributes & fskit::kAttributeDirectory) ? fskit::kAttributeDirectory
                                                                      : fskit::kAttributeArchive;
    item->info.creation_time = item->info.last_access_time = item->info.last_write_time = now();
    items_[path] = item;
    // A directory gets no context, matching what open_file does for folders.
    if (attributes & fskit::kAttributeDirectory) return;
  }
  file = std::make_shared<OpenState>(live_contexts, item);
}

void MemoryProvider::close_file(const std::string& path, Context& file) {
  bool detached = false;
  if (file) {
    std::lock_guard lock(mutex_);
    // detached is read under mutex_, as OpenState requires for that field.
    detached = static_cast<OpenState*>(file.get())->detached;
  }
  record(detached ? "close-detached" : "close", path);
  if (!file) return;
  // Each close undoes one open; at zero this reference to the context is dropped, and
  // live_contexts falls once no other holder keeps it.
  if (--static_cast<OpenState*>(file.get())->opens <= 0) file = nullptr;
}

bool MemoryProvider::file_detached(const std::string& path, Context& file) {
  record("detached", path);
  // Without a context, or with serve_detached cleared, the context stays unmarked and false is
  // returned.
  if (!file || !serve_detached) return false;
  std::lock_guard lock(mutex_);
  // From here on item_for ignores the path and returns the item held since open, so renaming or
  // deleting the path no longer changes what reads and writes reach.
  static_cast<OpenState*>(file.get())->detached = true;
  return true;
}

std::shared_ptr<MemoryProvider::Item> MemoryProvider::item_for(const std::string& path, const Context& file) const {
  // A detached context wins over the path; otherwise the item is looked up by path, and nullptr
  // means nothing is there now.
  if (auto* state = static_cast<OpenState*>(file.get()); state && state->detached) return state->item;
  auto it = items_.find(path);
  return it == items_.end() ? nullptr : it->second;
}

size_t MemoryProvider::read_file(const std::string& path, const Context& file, int64_t position,
                                 std::span<char> buffer) {
  if (!file) throw Error(fskit::kErrorInternal, "read without an open context");
  if (before_read) before_read(path);
  std::lock_guard lock(mutex_);
  auto item = item_for(path, file);
  if (!item) throw Error(fskit::kErrorFileNotFound);
  const auto& data = item->data;
  // Reading at or past the end returns 0 bytes; otherwise count is clipped to what remains, so a
  // 4096-byte buffer at position 8 of a 10-byte file gets 2 bytes.
  if (position >= static_cast<int64_t>(data.size())) return 0;
  size_t count = std::min(buffer.size(), data.size() - static_cast<size_t>(position));
  std::copy_n(data.data() + position, count, buffer.data());
  return count;
}

size_t MemoryProvider::write_file(const std::string& path, const Context& file, int64_t position,
                                  std::span<const char> data) {
  if (!file) throw Error(fskit::kErrorInternal, "write without an open context");
  std::lock_guard lock(mutex_);
  auto item = item_for(path, file);
  if (!item) throw Error(fskit::kErrorFileNotFound);
  // Only writes check the read-only attribute; set_end_of_file resizes such an item regardless.
  if (item->info.attributes & fskit::kAttributeReadOnly) throw Error(fskit::kErrorAccessDenied);
  auto& content = item->data;
  // Writing past the end grows the data and fills the gap with zero bytes: 3 bytes at position 5
  // of a 2-byte file leave a size of 8.
  if (content.size() < position + data.size()) content.resize(position + data.size());
  std::copy(data.begin(), data.end(), content.begin() + position);
  item->info.size = item->info.allocation_size = static_cast<int64_t>(content.size());
  item->info.last_write_time = now();
  return data.size();
}

void MemoryProvider::set_end_of_file(const std::string& path, const Context& file, int64_t size) {
  if (!file) throw Error(fskit::kErrorInternal, "resize without an open context");
  std::lock_guard lock(mutex_);
  auto item = item_for(path, file);
  if (!item) throw Error(fskit::kErrorFileNotFound);
  // Truncates or extends with zero bytes, keeping size and allocation size equal.
  item->data.resize(static_cast<size_t>(size));
  item->info.size = item->info.allocation_size = size;
}

void MemoryProvider::set_file_attributes(const std::string& path, const Context& file,
                                         const fskit::AttributeChange& change) {
  std::lock_guard lock(mutex_);
  auto item = item_for(path, file);
  // With no item the change is dropped without an error.
  if (!item) return;
  if (change.last_write_time) item->info.last_write_time = *change.last_write_time;
  if (change.last_access_time) item->info.last_access_time = *change.last_access_time;
}

void MemoryProvider::delete_file(const std::string& path) {
  record("delete", path);
  std::lock_guard lock(mutex_);
  // Only the exact path is erased; entries beneath it stay in the map.
  items_.erase(path);
}

bool MemoryProvider::is_directory_empty(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::string prefix = path + "\\";
  // The map is ordered, so the first key at or after the prefix is a child exactly when one
  // exists; for "\a" a sibling such as "\ab" sorts after "\a\" but fails the prefix test.
  auto it = items_.lower_bound(prefix);
  return it == items_.end() || it->first.rfind(prefix, 0) != 0;
}

void MemoryProvider::change_begins(const std::string& path, const std::string& new_path) {
  record("change-begins", new_path.empty() ? path : path + " -> " + new_path);
}

void MemoryProvider::rename_or_move_file(const std::string& path, const std::string& new_path) {
  // The hook runs before record and before the lock, so it may use the provider freely.
  if (before_rename) before_rename(path);
  record("rename", path + " -> " + new_path);
  std::lock_guard lock(mutex_);
  if (!items_.count(path)) throw Error(fskit::kErrorFileNotFound);
  // Items are collected first and reinserted after the loop, so that moving "\a" to "\a\b" does
  // not meet its own new keys while the map is being walked.
  std::map<std::string, std::shared_ptr<Item>> moved;
  std::string prefix = path + "\\";
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->first == path || it->first.rfind(prefix, 0) == 0) {
      // Example: path "\a", new_path "\b": "\a\x.txt" becomes "\b\x.txt", and the separator in the
      // prefix keeps "\ab" from being moved.
      moved[new_path + it->first.substr(path.size())] = std::move(it->second);
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
  // Items already at the new names are overwritten.
  for (auto& [p, item] : moved) items_[p] = std::move(item);
}

}  // namespace fskit_test
