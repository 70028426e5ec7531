// The service's folders and files: numeric ids, owners, names, sizes and times as the
// answers carry them, content on disk.
//
// Layout of the data folder: items.xml (a snapshot of all metadata), items.journal (the
// changes since that snapshot, appended one record per change and replayed at start) and
// content/<id> (the bytes of each file). A change appends only what it changed, so it
// costs the same whatever the store holds; the snapshot is written anew (atomically)
// when the journal has grown past the store's size, and at start after a replay. A record
// is written with one write() after its content is in place, so a process killed at any
// moment loses no stored file; a record cut short (the machine stopped) is dropped at
// replay. Names are metadata only and never become paths here, so any name a test wants
// to serve (even "..", "a/b" or control characters) is safe to store. Each user's root
// folder is the id 0. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace testservice {

// Now in UTC as "yyyy-mm-dd hh:nn:ss", the service's date form.
std::string utc_now_text();
// The same form of now plus the given seconds.
std::string utc_text_after(int64_t seconds);
inline constexpr const char* kZeroDate = "0000-00-00 00:00:00";

struct Item {
  int64_t id = 0;
  int64_t parent_id = 0;  // 0: the owner's root
  std::string owner_id;
  std::string name;
  bool folder = false;
  int64_t size = 0;  // files only; kept equal to the content's length
  std::string created = kZeroDate;
  std::string modified = kZeroDate;
  std::string local_time = kZeroDate;  // fi_localtime
  std::string last_accessed = kZeroDate;
  std::string locker = "0";  // user id of the lock holder, "0" for none
  std::string locked_time;
  std::string locker_name;
  bool is_public = false;
  bool favorite = false;
  std::string password_hash;  // set: the file is encrypted and needs its password
  std::string description;    // fi_description
  std::string tags;           // fi_tags
  std::string struct_type = "g";  // fi_structtype of a folder: "g", "e", "s" or "c"
  std::string lock_end;       // when a timed lock runs out ("" for none)
  // In the trash. Only the item itself is marked; what lies below a trashed folder is in
  // the trash with it and comes back with it.
  bool trashed = false;
  std::string trashed_time;
  // Further answer elements a later function wants to report for this item.
  std::vector<std::pair<std::string, std::string>> extra;

  bool encrypted() const { return !password_hash.empty(); }
};

class FileStore {
 public:
  // Loads <data_dir>/items.xml and replays items.journal when they exist, and creates
  // <data_dir>/content. Throws std::runtime_error when the metadata cannot be read.
  explicit FileStore(std::filesystem::path data_dir);
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // Sets further metadata of an item a call creates or replaces, in the same change.
  using Amend = std::function<void(Item&)>;

  // New items below parent (0 = the owner's root). time "" means now. Return the id, or
  // 0 when the parent is not a folder of that owner.
  int64_t create_folder(const std::string& owner_id, int64_t parent_id, const std::string& name,
                        const std::string& time = {});
  int64_t create_file(const std::string& owner_id, int64_t parent_id, const std::string& name,
                      std::string_view content, const std::string& time = {});
  // Many folders below one parent in one save (large listings in tests). Their ids in
  // order; empty when the parent is not a folder of that owner.
  std::vector<int64_t> create_folders(const std::string& owner_id, int64_t parent_id,
                                      const std::vector<std::string>& names,
                                      const std::string& time = {});

  std::optional<Item> item(int64_t id) const;
  // Folder children of owner's folder, folders first, then by name (byte order), without
  // trashed ones. nullopt when the folder does not exist or belongs to someone else.
  std::optional<std::vector<Item>> children(const std::string& owner_id, int64_t folder_id) const;
  // The same listing without a copy, with its names: kept until the store changes, so
  // that look-ups and pages of a large folder neither copy nor sort it again.
  struct Listing {
    std::vector<Item> items;
    std::unordered_map<std::string, size_t> by_name;  // the first item of each name
    const Item* named(const std::string& name) const {
      auto it = by_name.find(name);
      return it == by_name.end() ? nullptr : &items[it->second];
    }
  };
  std::shared_ptr<const Listing> listing(const std::string& owner_id, int64_t folder_id) const;
  // Every child of a folder whoever owns it, trashed ones included, in the same order.
  std::vector<Item> all_children(int64_t folder_id) const;
  // A copy of every item, for searches across the store.
  std::vector<Item> all() const;
  // Whether the item or a folder above it is trashed.
  bool in_trash(int64_t id) const;
  // Puts an item (and what lies below it) under another folder of the same owner. False
  // when either is missing, the target is not such a folder, or lies below the item.
  // amend (when given) sets more of the item (its name, say) in the same change.
  bool move(int64_t id, int64_t new_parent_id, const Amend& amend = {});
  // Copies an item and everything below it under a folder of the same owner; the copy's
  // id, or 0 as for move.
  // amend (when given) sets more of the item (not of what lies below it) in the same
  // change, as it does for move.
  int64_t copy(int64_t id, int64_t new_parent_id, const Amend& amend = {});
  // Replaces an item's metadata (matched by id; size stays that of the content).
  bool update(const Item& item);
  // Replaces a file's content and size; modified becomes now.
  bool write_content(int64_t id, std::string_view content);
  // The same two from a file on disk, for content too large to hold in memory: source
  // is moved in when it is on the data folder's file system (and copied otherwise).
  // replace_content_from moves the old content to keep_previous when that is given.
  // amend (when given) sets more of the item before the change is stored.
  int64_t create_file_from(const std::string& owner_id, int64_t parent_id,
                           const std::string& name, const std::filesystem::path& source,
                           const std::string& time = {}, const Amend& amend = {});
  bool replace_content_from(int64_t id, const std::filesystem::path& source,
                            const std::filesystem::path& keep_previous = {},
                            const Amend& amend = {});
  // Changes of the journal not yet folded into the snapshot (for tests).
  size_t journal_length() const;
  // Removes the item and everything below it.
  bool remove(int64_t id);

  std::filesystem::path content_path(int64_t id) const;

  // Encryption password of a file ("" removes it). check_file_password is true for a
  // file without one whatever is passed.
  bool set_file_password(int64_t id, const std::string& password);
  bool check_file_password(int64_t id, const std::string& password) const;

  // Moves owner's items (all files, or all folders when folders is set) into the folder
  // target (0 = root), all or none. Names clash without regard to ASCII case, as the
  // drive's names do; an item already in target stays where it is.
  enum class MoveOutcome { Moved, ItemNotFound, TargetNotFound, NameTaken, IntoItself };
  struct MoveResult {
    MoveOutcome outcome = MoveOutcome::Moved;
    std::string name;      // the item that failed (its name, or its id when not found)
    size_t touched = 0;    // Moved: the moved items and everything below them
  };
  MoveResult move_items(const std::string& owner_id, const std::vector<int64_t>& ids,
                        int64_t target, bool folders);

 private:
  // What one change did: items stored anew, items gone, and the folders whose listings
  // it alters.
  struct Change {
    std::vector<int64_t> put;
    std::vector<int64_t> gone;
    std::set<int64_t> folders;
  };
  // Appends the change to the journal (one record, one write) and drops the listings of
  // its folders; writes the snapshot when the journal has grown long enough.
  void commit_locked(const Change& change);
  void write_snapshot_locked();
  // Replays the journal over the loaded snapshot; the number of changes it held.
  size_t replay_journal();
  Item* find_locked(int64_t id);
  const Item* find_locked(int64_t id) const;
  bool parent_ok_locked(const std::string& owner_id, int64_t parent_id) const;
  // A new item with the next id, not yet stored; created and modified are time, or now
  // when time is empty.
  Item new_item_locked(const std::string& owner_id, int64_t parent_id, const std::string& name,
                       const std::string& time);
  // Whether folder exists (0 is a root) and is neither id nor below it: a place id may
  // move or be copied into.
  bool outside_of_locked(int64_t folder, int64_t id) const;
  // Adds to ids everything below them.
  void add_descendants_locked(std::set<int64_t>& ids) const;
  // Puts source at target: rename, or copy and remove on another file system.
  static void move_in(const std::filesystem::path& source, const std::filesystem::path& target);

  std::filesystem::path dir_;
  mutable std::mutex mutex_;  // guards everything below; no other lock is taken inside
  std::vector<Item> items_;
  int64_t next_id_ = 1001;
  // Position of each id in items_, for find_locked (which keeps it up to date).
  mutable std::unordered_map<int64_t, size_t> positions_;
  mutable bool index_stale_ = true;
  int journal_fd_ = -1;   // items.journal, appended
  size_t journal_items_ = 0;  // items written to it since the snapshot
  // Listings asked for since their folder last changed, by folder and owner.
  mutable std::unordered_map<int64_t, std::unordered_map<std::string, std::shared_ptr<const Listing>>>
      listings_;
};

}  // namespace testservice
