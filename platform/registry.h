// The settings registry: two hives of keys and values kept in SQLite.
//
// A hive is one database file: CurrentUser (HKCU) is folders::settings_dir()/hkcu.db,
// LocalMachine (HKLM) is folders::machine_dir()/hklm.db. Both move with their folders'
// environment variables ($XDG_CONFIG_HOME, $VELMO_MACHINE_DIR), which is how tests get
// private hives.
//
// Keys are paths with "\" separators ("Software\Tarvik\Velmo Drive"); a leading or a
// trailing "\" is allowed, an empty component in the middle ("a\\b") is not. Key and
// value names are matched without regard to letter case; a name keeps the case it had
// when it was first created. A key's unnamed default value is the value named "".
// Values are strings (UTF-8, any bytes) or DWORDs (uint32_t).
//
// Reading a value of the other type fails with WrongType: read_string never turns a DWORD
// into text and read_dword never parses a string, so a caller cannot mistake one for the
// other; value_type() says which type a value has.
//
// Every change is one SQLite transaction, so several processes may read and write one
// hive at once. HKCU runs in WAL mode; HKLM keeps a rollback journal so that users who
// may only read the machine folder can still open it (WAL needs its side files writable
// or present). Writers wait up to 10 s for each other.
//
// One Registry object is used by one thread at a time; objects on different threads or
// in different processes share the hive safely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace platform {

enum class RegistryStatus {
  Ok,
  NoKeyOpen,    // a value call with no open key
  NotFound,     // the value (or the key given to delete_key) does not exist
  WrongType,    // the value exists with the other type
  HasSubkeys,   // delete_key refused: the key still has subkeys
  BadName,      // empty path component or the root itself where a key is needed
  OpenFailed,   // the key is missing and was not to be created, or the hive cannot be read
  WriteFailed,  // the key is open but the change could not be stored (read-only key,
                // hive not writable, key deleted meanwhile, disk error)
};

enum class RegistryValueType { String, Dword };

class Registry {
 public:
  enum Hive { CurrentUser, LocalMachine };

  explicit Registry(Hive hive = CurrentUser);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The hive of later calls; changing it closes the open key.
  Hive root_key() const { return hive_; }
  void set_root_key(Hive hive);

  // Opens path as the current key. A path that starts with "\" or any path while no key
  // is open is taken from the hive's root, otherwise relative to the current key (as the
  // desktop registry object does). create: missing keys on the way are created.
  // False with OpenFailed when the key is missing (and not to be created), cannot be
  // created, or the hive cannot be read; the previous key then stays open.
  bool open_key(std::string_view path, bool create);
  // As open_key without creating; every write through this key fails with WriteFailed.
  bool open_key_read_only(std::string_view path);
  // The reads that follow, until the key is closed, a write or the end of this object, see
  // one state of the hive in one read transaction instead of one each: for a caller that
  // reads many values at once. Other processes' changes show after that.
  void read_together();
  void close_key();
  bool has_key() const { return open_; }
  // Full path of the open key in stored case, without leading "\" ("" for the root).
  std::string current_path() const;

  // Whether the key exists (path resolved as for open_key). Does not change the open key.
  bool key_exists(std::string_view path);

  // Values of the open key. name "" is the default value.
  bool value_exists(std::string_view name);
  std::optional<RegistryValueType> value_type(std::string_view name);
  // nullopt when the value is missing (NotFound), of the other type (WrongType), no key is
  // open or the hive cannot be read. An empty string is a present value.
  std::optional<std::string> read_string(std::string_view name);
  std::optional<std::uint32_t> read_dword(std::string_view name);
  // Creates or replaces the value (its type may change); false with WriteFailed or
  // NoKeyOpen.
  bool write_string(std::string_view name, std::string_view value);
  bool write_dword(std::string_view name, std::uint32_t value);
  // False with NotFound when there was no such value.
  bool delete_value(std::string_view name);

  // Deletes the key at path (resolved as for open_key) with its values; refused with
  // HasSubkeys while it has subkeys, NotFound when missing, BadName for the root.
  bool delete_key(std::string_view path);

  // Names of the open key's values in creation order ("" when it has a default value),
  // and of its direct subkeys sorted without regard to case. Empty on failure.
  std::vector<std::string> value_names();
  std::vector<std::string> key_names();

  // Outcome of the last call, and a text for the user when it failed (SQLite's or ours).
  RegistryStatus last_status() const { return status_; }
  const std::string& last_error() const { return error_; }

  // The database file of a hive.
  static std::string hive_file(Hive hive);

  struct Db;  // one open hive; public for the pool of kept connections

 private:
  enum class Need { Read, Write };

  static std::unique_ptr<Db> take_kept(const std::string& file);
  static void keep(std::unique_ptr<Db> db);
  void end_reads();

  Db* database(Need need);
  bool fail(RegistryStatus status, std::string text);
  bool ok();
  std::optional<std::vector<std::string>> resolve(std::string_view path) const;
  bool key_row_exists(Db& db, const std::string& fold, bool& exists);
  bool write_value(std::string_view name, int type, const void* data, std::int64_t size,
                   std::uint32_t dword);
  std::vector<std::string> names_of(const char* sql);
  std::optional<int> lookup(std::string_view name, std::string* text, std::uint32_t* dword);

  Hive hive_;
  std::unique_ptr<Db> db_;
  bool open_ = false;
  bool read_only_ = false;
  bool reading_ = false;  // read_together's transaction is open
  std::vector<std::string> path_;  // components of the open key, stored case
  RegistryStatus status_ = RegistryStatus::Ok;
  std::string error_;
};

}  // namespace platform
