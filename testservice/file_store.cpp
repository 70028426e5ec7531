/*
 * Keeps the items in memory and on disk. items_ is the live list, items.xml is a snapshot of it,
 * and items.journal is an append-only log of changes since that snapshot; file bytes live under
 * content/, named by item id. The constructor loads the snapshot, replays the journal over it and
 * folds the result into a new snapshot. Once the store is built, each read or change of items
 * holds mutex_. A change edits items_ and then calls commit_locked, which drops cached listings,
 * appends one journal record and folds the journal into the snapshot when it grows too long.
 */
#include "testservice/file_store.h"

#include "testservice/atomic_file.h"
#include "testservice/item_names.h"
#include "testservice/secret_hash.h"

#include <pugixml.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <cctype>
#include <ctime>
#include <set>
#include <sstream>
#include <stdexcept>

namespace testservice {

// Formats the current time plus seconds in UTC as "YYYY-MM-DD HH:MM:SS" (19 characters, well
// within buf); a negative value gives a time in the past.
std::string utc_text_after(int64_t seconds) {
  std::time_t when = std::time(nullptr) + std::time_t(seconds);
  std::tm tm{};
  gmtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string utc_now_text() { return utc_text_after(0); }

namespace {

constexpr const char* kSnapshot = "items.xml";
constexpr const char* kJournal = "items.journal";
// The journal is folded into the snapshot once it holds more items than this or than
// the store, whichever is more: a change then costs the same on average whatever the
// store holds.
constexpr size_t kJournalFloor = 4096;

// Attributes absent from the XML fall back to defaults: 0 for ids and size, false for flags, empty
// text, or the given default (kZeroDate for times, "0" for locker, "g" for structtype). An item
// read without an id comes back with id 0, and both readers skip such items.
Item read_item(pugi::xml_node n) {
  Item it;
  it.id = n.attribute("id").as_llong();
  it.parent_id = n.attribute("parent").as_llong();
  it.owner_id = n.attribute("owner").value();
  it.name = n.attribute("name").value();
  it.folder = n.attribute("folder").as_bool();
  it.size = n.attribute("size").as_llong();
  it.created = n.attribute("created").as_string(kZeroDate);
  it.modified = n.attribute("modified").as_string(kZeroDate);
  it.local_time = n.attribute("localtime").as_string(kZeroDate);
  it.last_accessed = n.attribute("lastaccessed").as_string(kZeroDate);
  it.locker = n.attribute("locker").as_string("0");
  it.locked_time = n.attribute("lockedtime").value();
  it.locker_name = n.attribute("lockername").value();
  it.is_public = n.attribute("public").as_bool();
  it.favorite = n.attribute("favorite").as_bool();
  it.password_hash = n.attribute("password").value();
  it.description = n.attribute("description").value();
  it.tags = n.attribute("tags").value();
  it.struct_type = n.attribute("structtype").as_string("g");
  it.lock_end = n.attribute("lockend").value();
  it.trashed = n.attribute("trashed").as_bool();
  it.trashed_time = n.attribute("trashedtime").value();
  for (auto e : n.children("extra"))
    it.extra.emplace_back(e.attribute("name").value(), e.text().get());
  return it;
}

// Writes every field, empty ones too, so read_item gets back the same item. Each extra entry
// becomes an <extra name="..."> child holding its value as text.
void write_item(pugi::xml_node root, const Item& it) {
  auto n = root.append_child("item");
  n.append_attribute("id") = static_cast<long long>(it.id);
  n.append_attribute("parent") = static_cast<long long>(it.parent_id);
  n.append_attribute("owner") = it.owner_id.c_str();
  n.append_attribute("name") = it.name.c_str();
  n.append_attribute("folder") = it.folder;
  n.append_attribute("size") = static_cast<long long>(it.size);
  n.append_attribute("created") = it.created.c_str();
  n.append_attribute("modified") = it.modified.c_str();
  n.append_attribute("localtime") = it.local_time.c_str();
  n.append_attribute("lastaccessed") = it.last_accessed.c_str();
  n.append_attribute("locker") = it.locker.c_str();
  n.append_attribute("lockedtime") = it.locked_time.c_str();
  n.append_attribute("lockername") = it.locker_name.c_str();
  n.append_attribute("public") = it.is_public;
  n.append_attribute("favorite") = it.favorite;
  n.append_attribute("password") = it.password_hash.c_str();
  n.append_attribute("description") = it.description.c_str();
  n.append_attribute("tags") = it.tags.c_str();
  n.append_attribute("structtype") = it.struct_type.c_str();
  n.append_attribute("lockend") = it.lock_end.c_str();
  n.append_attribute("trashed") = it.trashed;
  n.append_attribute("trashedtime") = it.trashed_time.c_str();
  for (const auto& [name, value] : it.extra) {
    auto e = n.append_child("extra");
    e.append_attribute("name") = name.c_str();
    e.text() = value.c_str();
  }
}

// write may accept only part of the bytes, so this loops until everything is written and retries a
// call interrupted by a signal. An error or a zero-byte write returns false and leaves errno for
// the caller's message.
bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

// Order matters here. The snapshot is loaded first so that next_id_ covers its ids, and the
// journal is replayed over it. Only then is the journal opened for appending, because
// write_snapshot_locked needs that descriptor to empty the journal.
FileStore::FileStore(std::filesystem::path data_dir) : dir_(std::move(data_dir)) {
  std::filesystem::create_directories(dir_ / "content");
  auto file = dir_ / kSnapshot;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    pugi::xml_document doc;
    auto result = doc.load_file(file.c_str());
    if (!result)
      throw std::runtime_error("cannot read " + file.string() + ": " + result.description());
    for (auto n : doc.child("items").children("item")) {
      Item it = read_item(n);
      // Items without a positive id are dropped. Every kept id raises next_id_, so new ids never
      // reuse one already on disk.
      if (it.id <= 0) continue;
      next_id_ = std::max(next_id_, it.id + 1);
      items_.push_back(std::move(it));
    }
  }
  const size_t replayed = replay_journal();
  const auto journal = dir_ / kJournal;
  journal_fd_ = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (journal_fd_ < 0)
    throw std::runtime_error("cannot open " + journal.string() + ": " + std::strerror(errno));
  // A start folds what it replayed into the snapshot (and drops a record cut short).
  if (replayed > 0 || std::filesystem::file_size(journal, ec) > 0) write_snapshot_locked();
}

FileStore::~FileStore() {
  if (journal_fd_ >= 0) ::close(journal_fd_);
}

// A record: the line "change <length>", then <length> bytes of XML (<change> holding
// <item> elements stored anew and <gone id=""/> elements), then a line break.
size_t FileStore::replay_journal() {
  std::ifstream in(dir_ / kJournal, std::ios::binary);
  if (!in) return 0;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // at maps each id to its position in items_. Removals are only gathered in gone and applied
  // after the last record, so these positions stay valid during replay. An item removed and later
  // stored anew stays, because its later put erases its id from gone.
  std::unordered_map<int64_t, size_t> at;
  for (size_t i = 0; i < items_.size(); ++i) at[items_[i].id] = i;
  std::set<int64_t> gone;
  size_t records = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t eol = text.find('\n', pos);
    if (eol == std::string::npos || text.compare(pos, 7, "change ") != 0) break;
    const size_t length = std::strtoull(text.c_str() + pos + 7, nullptr, 10);
    const size_t body = eol + 1;
    // A record "change 12\n" needs 12 bytes of XML followed by "\n" inside the text. A zero
    // length, a body that reaches the end of the text, or any other byte where the line break
    // belongs marks a record cut short, and replay stops there. Records replayed before it stay.
    if (length == 0 || body + length >= text.size() || text[body + length] != '\n') break;  // cut short
    pugi::xml_document doc;
    // A body that does not parse ends replay in the same way.
    if (!doc.load_buffer(text.data() + body, length)) break;
    for (auto n : doc.child("change").children()) {
      if (std::strcmp(n.name(), "item") == 0) {
        Item it = read_item(n);
        if (it.id <= 0) continue;
        next_id_ = std::max(next_id_, it.id + 1);
        gone.erase(it.id);
        if (auto found = at.find(it.id); found != at.end()) {
          items_[found->second] = std::move(it);
        } else {
          at[it.id] = items_.size();
          items_.push_back(std::move(it));
        }
      } else if (std::strcmp(n.name(), "gone") == 0) {
        gone.insert(n.attribute("id").as_llong());
      }
    }
    ++records;
    // The next record starts after the body and its line break.
    pos = body + length + 1;
  }
  if (!gone.empty()) std::erase_if(items_, [&](const Item& it) { return gone.count(it.id) != 0; });
  // The constructor folds the journal into the snapshot whenever this count is nonzero.
  return records;
}

// Rewrites the snapshot from items_ and then empties the journal. The journal descriptor is opened
// with O_APPEND, so later records land at its new end.
void FileStore::write_snapshot_locked() {
  pugi::xml_document doc;
  auto root = doc.append_child("items");
  for (const auto& it : items_) write_item(root, it);
  std::ostringstream out;
  doc.save(out);
  write_file_atomically(dir_ / kSnapshot, out.str());
  // The snapshot holds every change now; replaying the journal over it again would give
  // the same store, so a process killed before the cut loses nothing.
  if (::ftruncate(journal_fd_, 0) != 0)
    throw std::runtime_error("cannot empty " + (dir_ / kJournal).string() + ": " + std::strerror(errno));
  journal_items_ = 0;
}

// Callers change items_ before calling. Each put id is written as it now stands, and an id that is
// no longer found is left out. Cached listings of change.folders are dropped first, so the next
// listing() sees the change. Each record adds its puts and gones to journal_items_. With 1000
// items the journal is folded once it holds more than 4096 entries; with 10000 items, once it
// holds more than 10000.
void FileStore::commit_locked(const Change& change) {
  for (int64_t folder : change.folders) listings_.erase(folder);
  pugi::xml_document doc;
  auto root = doc.append_child("change");
  for (int64_t id : change.put)
    if (const Item* it = find_locked(id)) write_item(root, *it);
  for (int64_t id : change.gone) root.append_child("gone").append_attribute("id") = static_cast<long long>(id);
  std::ostringstream xml;
  // Raw formatting with no declaration keeps each record short. The length prefix, not line
  // breaks, marks where the record ends.
  doc.save(xml, "", pugi::format_raw | pugi::format_no_declaration);
  const std::string body = xml.str();
  const std::string record = "change " + std::to_string(body.size()) + "\n" + body + "\n";
  if (!write_all(journal_fd_, record))
    throw std::runtime_error("cannot write " + (dir_ / kJournal).string() + ": " + std::strerror(errno));
  journal_items_ += change.put.size() + change.gone.size();
  if (journal_items_ > std::max(kJournalFloor, items_.size())) write_snapshot_locked();
}

size_t FileStore::journal_length() const {
  std::lock_guard lock(mutex_);
  return journal_items_;
}

Item* FileStore::find_locked(int64_t id) {
  // The index may lag behind items_: a removal moves the items after it (and marks the
  // index stale, made anew here), an addition appends an item the index does not know
  // yet. A position is trusted only when it still holds the id; a miss is looked for
  // from the end, where new items are, and its position learnt.
  if (index_stale_) {
    positions_.clear();
    for (size_t i = 0; i < items_.size(); ++i) positions_.emplace(items_[i].id, i);
    index_stale_ = false;
  }
  if (auto at = positions_.find(id); at != positions_.end() && at->second < items_.size() &&
                                     items_[at->second].id == id)
    return &items_[at->second];
  for (size_t i = items_.size(); i-- > 0;) {
    if (items_[i].id == id) {
      positions_[id] = i;
      return &items_[i];
    }
  }
  return nullptr;
}

// A lookup may update the position index, so the const version goes through the non-const one.
const Item* FileStore::find_locked(int64_t id) const {
  return const_cast<FileStore*>(this)->find_locked(id);
}

// Takes the next id whether or not the caller ends up storing the item. An empty time means now,
// and created and modified start out equal.
Item FileStore::new_item_locked(const std::string& owner_id, int64_t parent_id,
                                const std::string& name, const std::string& time) {
  Item it;
  it.id = next_id_++;
  it.parent_id = parent_id;
  it.owner_id = owner_id;
  it.name = name;
  it.created = it.modified = time.empty() ? utc_now_text() : time;
  return it;
}

// True when id is neither folder nor one of its ancestors, found by walking parent links up to the
// root 0. Moving folder 5 into folder 9, whose parent is 5, gives false; so does a chain that
// reaches a missing item.
bool FileStore::outside_of_locked(int64_t folder, int64_t id) const {
  for (int64_t p = folder; p != 0;) {
    if (p == id) return false;
    const Item* up = find_locked(p);
    if (!up) return false;
    p = up->parent_id;
  }
  return true;
}

// Grows ids to cover the whole subtrees below them. Each pass adds the children of ids already in
// the set, and passes repeat until one adds nothing, so a chain n levels deep takes up to n + 1
// passes over items_.
void FileStore::add_descendants_locked(std::set<int64_t>& ids) const {
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& it : items_)
      if (ids.count(it.parent_id) && ids.insert(it.id).second) grew = true;
  }
}

namespace {

// Folders first, then by name.
void sort_listing(std::vector<Item>& items) {
  // The sort is stable, so items with equal names keep their order from items_; names compare byte
  // by byte.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.folder != b.folder) return a.folder;
    return a.name < b.name;
  });
}

}  // namespace

// Root 0 is every owner's folder. Any other parent must exist, be a folder and belong to the same
// owner.
bool FileStore::parent_ok_locked(const std::string& owner_id, int64_t parent_id) const {
  if (parent_id == 0) return true;
  const Item* it = find_locked(parent_id);
  return it && it->folder && it->owner_id == owner_id;
}

std::filesystem::path FileStore::content_path(int64_t id) const {
  return dir_ / "content" / std::to_string(id);
}

int64_t FileStore::create_folder(const std::string& owner_id, int64_t parent_id,
                                 const std::string& name, const std::string& time) {
  std::lock_guard lock(mutex_);
  if (!parent_ok_locked(owner_id, parent_id)) return 0;
  Item it = new_item_locked(owner_id, parent_id, name, time);
  it.folder = true;
  items_.push_back(it);
  commit_locked({{it.id}, {}, {parent_id}});
  return it.id;
}

// All the folders share one timestamp and one journal record. A refused parent gives an empty
// vector and creates nothing.
std::vector<int64_t> FileStore::create_folders(const std::string& owner_id, int64_t parent_id,
                                               const std::vector<std::string>& names,
                                               const std::string& time) {
  std::lock_guard lock(mutex_);
  std::vector<int64_t> ids;
  if (!parent_ok_locked(owner_id, parent_id)) return ids;
  const std::string when = time.empty() ? utc_now_text() : time;
  for (const auto& name : names) {
    Item it = new_item_locked(owner_id, parent_id, name, when);
    it.folder = true;
    items_.push_back(it);
    ids.push_back(it.id);
  }
  commit_locked({ids, {}, {parent_id}});
  return ids;
}

// The content file is written before the item enters items_ and the journal, so no record names an
// item whose bytes were not written. A return of 0 means the parent was refused.
int64_t FileStore::create_file(const std::string& owner_id, int64_t parent_id,
                               const std::string& name, std::string_view content,
                               const std::string& time) {
  std::lock_guard lock(mutex_);
  if (!parent_ok_locked(owner_id, parent_id)) return 0;
  Item it = new_item_locked(owner_id, parent_id, name, time);
  it.size = int64_t(content.size());
  write_file_atomically(content_path(it.id), content, 0600, /*durable=*/false);
  items_.push_back(it);
  commit_locked({{it.id}, {}, {parent_id}});
  return it.id;
}

// Tries a rename first. When the rename fails, for instance across file systems, it copies over
// the target, limits the copy to owner read and write, and removes the source, ignoring a failed
// removal. copy_file throws if the copy itself fails.
void FileStore::move_in(const std::filesystem::path& source,
                        const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::rename(source, target, ec);
  if (!ec) return;
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
  std::filesystem::remove(source, ec);
}

// The size is taken from the moved file before amend runs, so amend may still change the size,
// name or times. Id, parent and owner are put back afterwards.
int64_t FileStore::create_file_from(const std::string& owner_id, int64_t parent_id,
                                    const std::string& name, const std::filesystem::path& source,
                                    const std::string& time, const Amend& amend) {
  std::lock_guard lock(mutex_);
  if (!parent_ok_locked(owner_id, parent_id)) return 0;
  Item it = new_item_locked(owner_id, parent_id, name, time);
  move_in(source, content_path(it.id));
  it.size = int64_t(std::filesystem::file_size(content_path(it.id)));
  if (amend) {
    const Item made = it;
    amend(it);
    it.id = made.id;  // where it is stays the store's
    it.parent_id = made.parent_id;
    it.owner_id = made.owner_id;
  }
  items_.push_back(it);
  commit_locked({{it.id}, {}, {parent_id}});
  return it.id;
}

bool FileStore::replace_content_from(int64_t id, const std::filesystem::path& source,
                                     const std::filesystem::path& keep_previous,
                                     const Amend& amend) {
  std::lock_guard lock(mutex_);
  Item* it = find_locked(id);
  if (!it || it->folder) return false;
  // With keep_previous set, the old bytes are moved there, after creating its folder, before the
  // new bytes arrive.
  if (!keep_previous.empty()) {
    std::filesystem::create_directories(keep_previous.parent_path());
    move_in(content_path(id), keep_previous);
  }
  move_in(source, content_path(id));
  it->size = int64_t(std::filesystem::file_size(content_path(id)));
  // modified is set before amend runs, so amend can choose another time.
  it->modified = utc_now_text();
  if (amend) {
    const Item before = *it;
    amend(*it);
    it->id = before.id;  // where it is stays the store's
    it->parent_id = before.parent_id;
    it->owner_id = before.owner_id;
  }
  commit_locked({{id}, {}, {it->parent_id, id}});
  return true;
}

std::optional<Item> FileStore::item(int64_t id) const {
  std::lock_guard lock(mutex_);
  if (const Item* it = find_locked(id)) return *it;
  return std::nullopt;
}

std::optional<std::vector<Item>> FileStore::children(const std::string& owner_id,
                                                     int64_t folder_id) const {
  auto shared = listing(owner_id, folder_id);
  if (!shared) return std::nullopt;
  // Copies the items out of the shared listing, so the caller may change its copy.
  return shared->items;
}

// Listings are cached per folder and per owner and handed out as shared, read-only lists;
// commit_locked drops a folder's entry when that folder changes. A folder that does not exist or
// is not the owner's gives nullptr. Trashed items are left out of the listing.
std::shared_ptr<const FileStore::Listing> FileStore::listing(const std::string& owner_id, int64_t folder_id) const {
  std::lock_guard lock(mutex_);
  auto& kept = listings_[folder_id];
  if (auto it = kept.find(owner_id); it != kept.end()) return it->second;
  if (!parent_ok_locked(owner_id, folder_id)) return nullptr;
  auto made = std::make_shared<Listing>();
  for (const auto& it : items_)
    if (it.parent_id == folder_id && it.owner_id == owner_id && !it.trashed) made->items.push_back(it);
  sort_listing(made->items);
  for (size_t i = 0; i < made->items.size(); ++i) made->by_name.emplace(made->items[i].name, i);
  kept.emplace(owner_id, made);
  return made;
}

// Lists a folder's children for every owner, trashed ones included, sorted like a listing; folder
// 0 gives nothing.
std::vector<Item> FileStore::all_children(int64_t folder_id) const {
  std::lock_guard lock(mutex_);
  std::vector<Item> out;
  if (folder_id == 0) return out;  // every user has a root of their own
  for (const auto& it : items_)
    if (it.parent_id == folder_id) out.push_back(it);
  sort_listing(out);
  return out;
}

std::vector<Item> FileStore::all() const {
  std::lock_guard lock(mutex_);
  return items_;
}

// True when the item or any of its ancestors is trashed. A missing item, or a chain longer than
// 1000 links, gives false.
bool FileStore::in_trash(int64_t id) const {
  std::lock_guard lock(mutex_);
  for (int depth = 0; id != 0 && depth < 1000; ++depth) {
    const Item* it = find_locked(id);
    if (!it) return false;
    if (it->trashed) return true;
    id = it->parent_id;
  }
  return false;
}

// The target must be a folder of the item's owner that lies outside the item's own subtree. amend
// may change any field except id and owner, and the parent is set after amend runs. The old
// parent, the new parent and the item itself lose their cached listings.
bool FileStore::move(int64_t id, int64_t new_parent_id, const Amend& amend) {
  std::lock_guard lock(mutex_);
  Item* it = find_locked(id);
  if (!it || !parent_ok_locked(it->owner_id, new_parent_id)) return false;
  if (!outside_of_locked(new_parent_id, id)) return false;
  const int64_t old_parent = it->parent_id;
  if (amend) {
    const Item before = *it;
    amend(*it);
    it->id = before.id;
    it->owner_id = before.owner_id;
  }
  it->parent_id = new_parent_id;
  commit_locked({{id}, {}, {old_parent, new_parent_id, id}});
  return true;
}

// Copies the item and, for a folder, every untrashed item below it. Each copy gets a new id, no
// lock and a creation time of now. Returns the top copy's id, or 0.
int64_t FileStore::copy(int64_t id, int64_t new_parent_id, const Amend& amend) {
  std::lock_guard lock(mutex_);
  Item* source = find_locked(id);
  if (!source || !parent_ok_locked(source->owner_id, new_parent_id)) return 0;
  if (!outside_of_locked(new_parent_id, id)) return 0;
  // Breadth first over a snapshot: the copies are appended while the originals are read.
  std::vector<std::pair<int64_t, int64_t>> todo{{id, new_parent_id}};
  int64_t first_copy = 0;
  std::vector<int64_t> made;
  for (size_t i = 0; i < todo.size(); ++i) {
    // Copied by value, because appending copies to items_ may move the stored items.
    Item original = *find_locked(todo[i].first);
    Item copy = original;
    copy.id = next_id_++;
    copy.parent_id = todo[i].second;
    copy.locker = "0";
    copy.locker_name.clear();
    copy.locked_time.clear();
    copy.lock_end.clear();
    copy.created = utc_now_text();
    if (!copy.folder) {
      std::error_code ec;
      std::filesystem::copy_file(content_path(original.id), content_path(copy.id),
                                 std::filesystem::copy_options::overwrite_existing, ec);
      // A file whose bytes cannot be copied is skipped and its id given back; when that file is
      // the top item, the result stays 0.
      if (ec) {
        --next_id_;
        continue;
      }
    }
    // amend applies only to the top copy, with id, parent and owner put back afterwards.
    if (first_copy == 0) {
      first_copy = copy.id;
      if (amend) {
        const Item made = copy;
        amend(copy);
        copy.id = made.id;
        copy.parent_id = made.parent_id;
        copy.owner_id = made.owner_id;
      }
    }
    std::vector<int64_t> below;
    for (const auto& child : items_)
      if (child.parent_id == original.id && !child.trashed) below.push_back(child.id);
    items_.push_back(copy);
    made.push_back(copy.id);
    // Copying folder 10 (holding file 11 and folder 12, which holds file 13) into folder 20 works
    // breadth first. Copy N of 10 queues (11, N) and (12, N); copying 12 as N + 2 then queues (13,
    // N + 2).
    for (int64_t b : below) todo.emplace_back(b, copy.id);
  }
  // One journal record covers the whole copied tree, and only the target's cached listing is
  // dropped.
  commit_locked({made, {}, {new_parent_id}});
  return first_copy;
}

// Replaces every stored field with the one from item, except size, which follows the content
// bytes. Both the old and the new parent lose their cached listings.
bool FileStore::update(const Item& item) {
  std::lock_guard lock(mutex_);
  Item* it = find_locked(item.id);
  if (!it) return false;
  int64_t size = it->size;
  const int64_t old_parent = it->parent_id;
  *it = item;
  it->size = size;
  commit_locked({{item.id}, {}, {old_parent, it->parent_id, item.id}});
  return true;
}

// Writes the bytes before updating size and modification time, and commits after both.
bool FileStore::write_content(int64_t id, std::string_view content) {
  std::lock_guard lock(mutex_);
  Item* it = find_locked(id);
  if (!it || it->folder) return false;
  write_file_atomically(content_path(id), content, 0600, /*durable=*/false);
  it->size = int64_t(content.size());
  it->modified = utc_now_text();
  commit_locked({{id}, {}, {it->parent_id}});
  return true;
}

// Removes the item, everything below it and their content files. Positions in items_ shift, so the
// index is marked stale. The record lists every removed id as gone, and the parent and each
// removed id lose their cached listings.
bool FileStore::remove(int64_t id) {
  std::lock_guard lock(mutex_);
  const Item* root = find_locked(id);
  if (!root) return false;
  Change change;
  change.folders.insert(root->parent_id);
  std::set<int64_t> doomed{id};
  add_descendants_locked(doomed);
  change.gone.assign(doomed.begin(), doomed.end());
  change.folders.insert(doomed.begin(), doomed.end());
  std::erase_if(items_, [&](const Item& it) {
    if (!doomed.count(it.id)) return false;
    std::error_code ec;
    if (!it.folder) std::filesystem::remove(content_path(it.id), ec);
    return true;
  });
  index_stale_ = true;
  commit_locked(change);
  return true;
}

bool FileStore::set_file_password(int64_t id, const std::string& password) {
  std::lock_guard lock(mutex_);
  Item* it = find_locked(id);
  if (!it || it->folder) return false;
  // An empty password clears protection; otherwise only the result of hash_secret is stored.
  it->password_hash = password.empty() ? std::string() : hash_secret(password);
  commit_locked({{id}, {}, {it->parent_id}});
  return true;
}

bool FileStore::check_file_password(int64_t id, const std::string& password) const {
  std::lock_guard lock(mutex_);
  const Item* it = find_locked(id);
  // An item without a hash accepts any password, and a missing item accepts none.
  return it && (it->password_hash.empty() || secret_matches(password, it->password_hash));
}

}  // namespace testservice

namespace testservice {

namespace {

bool same_name(const std::string& a, const std::string& b) { return same_item_name(a, b); }

}  // namespace

// All checks run before anything moves, so a failure returns its outcome and the offending id or
// name with the store unchanged. Items must belong to the owner and be all folders or all files,
// as folders says, and repeated ids count once. result.touched counts the moved items and
// everything below them.
FileStore::MoveResult FileStore::move_items(const std::string& owner_id,
                                            const std::vector<int64_t>& ids, int64_t target,
                                            bool folders) {
  std::lock_guard lock(mutex_);
  MoveResult result;
  if (!parent_ok_locked(owner_id, target)) {
    result.outcome = MoveOutcome::TargetNotFound;
    result.name = std::to_string(target);
    return result;
  }
  // The target's ancestors (and itself): a folder among them would move into itself.
  std::set<int64_t> above{target};
  for (int64_t p = target; p != 0;) {
    const Item* it = find_locked(p);
    if (!it) break;
    p = it->parent_id;
    // The walk stops at the root 0, at a missing item or at a parent already seen, so a loop in
    // parent links cannot make it spin. For target 7 under 3 under the root, above is {7, 3, 0},
    // and moving folder 3 gives IntoItself.
    if (!above.insert(p).second) break;
  }
  std::vector<Item*> moving;
  for (int64_t id : ids) {
    Item* it = find_locked(id);
    if (!it || it->owner_id != owner_id || it->folder != folders) {
      result.outcome = MoveOutcome::ItemNotFound;
      result.name = std::to_string(id);
      return result;
    }
    if (folders && above.count(id)) {
      result.outcome = MoveOutcome::IntoItself;
      result.name = it->name;
      return result;
    }
    if (std::find(moving.begin(), moving.end(), it) == moving.end()) moving.push_back(it);
  }
  // Names already in the target, plus those arriving, must stay distinct.
  std::vector<std::string> taken;
  for (const auto& it : items_)
    if (it.parent_id == target && it.owner_id == owner_id) taken.push_back(it.name);
  // Items already in the target skip the check. Every other arriving item must differ, by
  // same_item_name, from all names in the target (trashed items included) and from the arrivals
  // checked before it.
  for (Item* it : moving) {
    if (it->parent_id == target) continue;
    for (const auto& name : taken)
      if (same_name(name, it->name)) {
        result.outcome = MoveOutcome::NameTaken;
        result.name = it->name;
        return result;
      }
    taken.push_back(it->name);
  }
  std::set<int64_t> below;
  for (Item* it : moving) below.insert(it->id);
  add_descendants_locked(below);
  Change change;
  change.folders.insert(target);
  // Only the moved items get records: their descendants keep their parent ids, so the stored form
  // of the descendants does not change.
  for (Item* it : moving) {
    change.folders.insert(it->parent_id);
    change.put.push_back(it->id);
    it->parent_id = target;
  }
  commit_locked(change);
  result.touched = below.size();
  return result;
}

}  // namespace testservice
