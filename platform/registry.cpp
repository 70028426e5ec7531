#include "registry.h"

#include "folders.h"
#include "text_case.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kTypeString = 1;
constexpr int kTypeDword = 4;  // the desktop registry's numbers, so a dump reads familiar

// Names compare by their case-folded form; the folded key path is the row's identity.
std::string fold_path(const std::vector<std::string>& comps, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '\\';
    out += fold_case(comps[i]);
  }
  return out;
}

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  Stmt& text(int i, std::string_view v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& integer(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return ok() ? sqlite3_step(st_) : rc_; }
  std::string column_text(int i) {
    auto p = static_cast<const char*>(sqlite3_column_blob(st_, i));
    int n = sqlite3_column_bytes(st_, i);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
  }
  std::int64_t column_int(int i) { return sqlite3_column_int64(st_, i); }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Changing the journal mode needs the database to itself, and SQLite answers it with
// SQLITE_BUSY at once rather than through the busy handler: retry within the same budget.
bool exec_retrying(sqlite3* db, const char* sql) {
  for (int waited = 0;; waited += 10) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) return rc == SQLITE_OK;
    if (waited >= kBusyTimeoutMs) return false;
    ::usleep(10 * 1000);
  }
}

// BEGIN IMMEDIATE takes the write lock up front, so two writers queue on the busy timeout
// instead of one failing half-way when it upgrades a read lock.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { began_ = exec(db, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (began_ && !done_) exec(db_, "ROLLBACK");
  }
  bool began() const { return began_; }
  bool commit() {
    done_ = exec(db_, "COMMIT");
    return done_;
  }

 private:
  sqlite3* db_;
  bool began_ = false;
  bool done_ = false;
};

}  // namespace

struct Registry::Db {
  sqlite3* handle = nullptr;
  std::string file;       // the hive file it was opened on
  dev_t device = 0;       // and that file's identity then
  ino_t inode = 0;
  bool writable = false;  // the file could be opened for writing
  bool prepared = false;  // journal mode and tables set up for writing
  bool schema = false;    // the tables exist
  ~Db() { sqlite3_close_v2(handle); }
  std::string error() const { return handle ? sqlite3_errmsg(handle) : "cannot open the hive"; }
  bool has_schema() {
    if (!schema) {
      Stmt st(handle, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='vals'");
      schema = st.step() == SQLITE_ROW;
    }
    return schema;
  }
};

namespace {

// Connections that Registry objects are done with, kept open for the next object of any
// thread: opening a hive (the file, its journal, the schema) costs dozens of system calls,
// and the programs read a setting or two for every file they move. A kept connection is
// taken again only while its file is still the one at the hive's path (a hive deleted or
// replaced is opened anew) and never inside a transaction.
constexpr std::size_t kKeptPerHive = 4;
using KeptMap = std::multimap<std::string, std::unique_ptr<Registry::Db>>;
std::mutex gKeptLock;
KeptMap* gKept = nullptr;  // never destroyed: outlives static destructors

// A child of fork() must not use or close its parent's connections (closing one could
// end the parent's journal): it starts with none, and those it inherited are left alone.
void ForgetKeptInChild() {
  new (&gKeptLock) std::mutex;  // another thread of the parent may have held it
  gKept = new KeptMap;
}

KeptMap& Kept() {
  static const bool once = [] {
    gKept = new KeptMap;
    ::pthread_atfork(nullptr, nullptr, ForgetKeptInChild);
    return true;
  }();
  (void)once;
  return *gKept;
}

}  // namespace

std::unique_ptr<Registry::Db> Registry::take_kept(const std::string& file) {
  struct stat st {};
  const bool exists = ::stat(file.c_str(), &st) == 0;
  std::unique_ptr<Db> found;
  std::lock_guard lock(gKeptLock);
  auto& kept = Kept();
  auto [first, last] = kept.equal_range(file);
  for (auto it = first; it != last;) {
    const bool current = exists && it->second->device == st.st_dev && it->second->inode == st.st_ino;
    if (current && found) {
      ++it;
      continue;
    }
    if (current) found = std::move(it->second);
    it = kept.erase(it);  // taken, or of a file that is gone: closed
  }
  return found;
}

void Registry::keep(std::unique_ptr<Db> db) {
  if (!db || !db->handle || sqlite3_get_autocommit(db->handle) == 0) return;
  std::lock_guard lock(gKeptLock);
  auto& kept = Kept();
  if (kept.count(db->file) >= kKeptPerHive) return;
  const std::string file = db->file;
  kept.emplace(file, std::move(db));
}

Registry::Registry(Hive hive) : hive_(hive) {}
Registry::~Registry() {
  end_reads();
  keep(std::move(db_));
}

std::string Registry::hive_file(Hive hive) {
  return hive == LocalMachine ? folders::machine_dir() + "/hklm.db"
                              : folders::settings_dir() + "/hkcu.db";
}

void Registry::set_root_key(Hive hive) {
  if (hive == hive_) return;
  close_key();
  keep(std::move(db_));
  hive_ = hive;
}

bool Registry::fail(RegistryStatus status, std::string text) {
  status_ = status;
  error_ = std::move(text);
  return false;
}

bool Registry::ok() {
  status_ = RegistryStatus::Ok;
  error_.clear();
  return true;
}

// Opens the hive for reading (nullptr when its file does not exist yet: an empty hive) or
// for writing (creating folder, file and tables). On failure error_ holds the reason.
Registry::Db* Registry::database(Need need) {
  if (need == Need::Write) end_reads();  // a change sees, and makes, the newest state
  if (db_ && (need == Need::Read || db_->prepared)) return db_.get();
  std::string file;
  try {
    file = hive_file(hive_);
  } catch (const folders::UnsafeFolder& e) {
    error_ = e.what();  // a hive in a folder others could write is neither read nor written
    return nullptr;
  }
  const mode_t mode = hive_ == LocalMachine ? 0644 : 0600;  // HKLM is readable by every user

  // A reader that came while another process made the hive may have got it read-only
  // (SQLite falls back to reading when the file is not there for writing yet): a writer
  // opens it again rather than take that for the user's rights.
  if (db_ && need == Need::Write && !db_->writable) db_.reset();
  if (!db_) {
    db_ = take_kept(file);
    if (db_ && need == Need::Write && !db_->writable) db_.reset();
  }
  if (!db_) {
    if (need == Need::Write) {
      if (hive_ == LocalMachine) {
        std::error_code ec;
        std::filesystem::create_directories(folders::machine_dir(), ec);
      }
      // Create the file ourselves so that its mode (and that of SQLite's side files, which
      // copy it) does not depend on the umask.
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
      if (fd >= 0) {
        ::fchmod(fd, mode);
        ::close(fd);
      } else if (errno != EEXIST) {
        error_ = file + ": " + std::strerror(errno);
        return nullptr;
      }
    }
    auto db = std::make_unique<Db>();
    // Without SQLITE_OPEN_CREATE: a missing hive is not made by a reader.
    if (sqlite3_open_v2(file.c_str(), &db->handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      error_ = ::access(file.c_str(), F_OK) != 0 ? "the hive is empty" : file + ": " + db->error();
      return nullptr;
    }
    sqlite3_busy_timeout(db->handle, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db->handle, 1);
    db->writable = sqlite3_db_readonly(db->handle, "main") == 0;
    db->file = file;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
      db->device = st.st_dev;
      db->inode = st.st_ino;
    }
    db_ = std::move(db);
  }
  if (need == Need::Read) return db_.get();

  if (!db_->writable) {
    error_ = file + ": the hive may not be written by this user";
    return nullptr;
  }
  sqlite3* h = db_->handle;
  const char* journal = hive_ == LocalMachine ? "PRAGMA journal_mode=DELETE"
                                              : "PRAGMA journal_mode=WAL";
  bool ready = exec_retrying(h, journal) && exec(h, "PRAGMA synchronous=FULL");
  if (ready) {
    Transaction tx(h);
    ready = tx.began() &&
            exec(h,
                 "CREATE TABLE IF NOT EXISTS keys(path TEXT PRIMARY KEY, parent TEXT NOT NULL,"
                 " name TEXT NOT NULL);"
                 "CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent);"
                 "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY, key TEXT NOT NULL,"
                 " fold TEXT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL, data,"
                 " UNIQUE(key, fold));") &&
            tx.commit();
  }
  if (!ready) {
    error_ = file + ": " + db_->error();
    return nullptr;
  }
  db_->schema = true;
  db_->prepared = true;
  return db_.get();
}

std::optional<std::vector<std::string>> Registry::resolve(std::string_view path) const {
  std::vector<std::string> comps;
  bool absolute = !path.empty() && path.front() == '\\';
  if (absolute) path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (open_ && !absolute) comps = path_;
  if (path.empty()) return comps;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos
                                                                                : end - start);
    if (part.empty()) return std::nullopt;
    comps.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return comps;
}

bool Registry::key_row_exists(Db& db, const std::string& fold, bool& exists) {
  exists = false;
  if (fold.empty()) return exists = true;
  if (!db.has_schema()) return true;
  Stmt st(db.handle, "SELECT 1 FROM keys WHERE path=?");
  int rc = st.text(1, fold).step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    error_ = db.error();
    return false;
  }
  exists = rc == SQLITE_ROW;
  return true;
}

bool Registry::open_key(std::string_view path, bool create) {
  auto comps = resolve(path);
  if (!comps) return fail(RegistryStatus::BadName, "empty key name in \"" + std::string(path) + "\"");
  const std::string key = fold_path(*comps, comps->size());

  bool exists = key.empty();
  if (!exists) {
    Db* db = database(Need::Read);
    if (db && !key_row_exists(*db, key, exists)) return fail(RegistryStatus::OpenFailed, error_);
    if (!exists && !create) return fail(RegistryStatus::OpenFailed, "the key does not exist");
  }
  Db* db = nullptr;
  if (!exists) {
    db = database(Need::Write);
    if (!db) return fail(RegistryStatus::OpenFailed, error_);
    Transaction tx(db->handle);
    bool stored = tx.began();
    for (size_t i = 1; stored && i <= comps->size(); ++i) {
      Stmt st(db->handle, "INSERT OR IGNORE INTO keys(path, parent, name) VALUES(?, ?, ?)");
      stored = st.text(1, fold_path(*comps, i)).text(2, fold_path(*comps, i - 1))
                   .text(3, (*comps)[i - 1]).step() == SQLITE_DONE;
    }
    if (!stored || !tx.commit()) return fail(RegistryStatus::OpenFailed, db->error());
  }

  // The key may have been created by another process with other letter case: show its.
  if (!key.empty()) {
    db = database(Need::Read);
    if (!db) return fail(RegistryStatus::OpenFailed, error_);
    for (size_t i = 1; i <= comps->size(); ++i) {
      Stmt st(db->handle, "SELECT name FROM keys WHERE path=?");
      int rc = st.text(1, fold_path(*comps, i)).step();
      if (rc != SQLITE_ROW) return fail(RegistryStatus::OpenFailed, "the key does not exist");
      (*comps)[i - 1] = st.column_text(0);
    }
  }
  path_ = std::move(*comps);
  open_ = true;
  read_only_ = false;
  return ok();
}

bool Registry::open_key_read_only(std::string_view path) {
  if (!open_key(path, false)) return false;
  read_only_ = true;
  return true;
}

void Registry::read_together() {
  Db* db = database(Need::Read);
  if (!db || reading_ || sqlite3_get_autocommit(db->handle) == 0) return;
  reading_ = exec(db->handle, "BEGIN");
}

void Registry::end_reads() {
  if (!reading_) return;
  reading_ = false;
  if (db_ && sqlite3_get_autocommit(db_->handle) == 0) exec(db_->handle, "COMMIT");
}

void Registry::close_key() {
  end_reads();
  open_ = false;
  read_only_ = false;
  path_.clear();
}

std::string Registry::current_path() const {
  std::string out;
  for (const auto& c : path_) {
    if (!out.empty()) out += '\\';
    out += c;
  }
  return out;
}

bool Registry::key_exists(std::string_view path) {
  auto comps = resolve(path);
  if (!comps) return fail(RegistryStatus::BadName, "empty key name");
  const std::string key = fold_path(*comps, comps->size());
  if (key.empty()) return ok();
  Db* db = database(Need::Read);
  if (!db) return fail(RegistryStatus::OpenFailed, error_);
  bool exists = false;
  if (!key_row_exists(*db, key, exists)) return fail(RegistryStatus::OpenFailed, error_);
  return exists ? ok() : fail(RegistryStatus::NotFound, "the key does not exist");
}

std::optional<int> Registry::lookup(std::string_view name, std::string* text,
                                    std::uint32_t* dword) {
  if (!open_) {
    fail(RegistryStatus::NoKeyOpen, "no key is open");
    return std::nullopt;
  }
  Db* db = database(Need::Read);
  if (!db || !db->has_schema()) {
    fail(RegistryStatus::NotFound, "the value does not exist");
    return std::nullopt;
  }
  Stmt st(db->handle, "SELECT type, data FROM vals WHERE key=? AND fold=?");
  int rc = st.text(1, fold_path(path_, path_.size())).text(2, fold_case(name)).step();
  if (rc == SQLITE_DONE) {
    fail(RegistryStatus::NotFound, "the value does not exist");
    return std::nullopt;
  }
  if (rc != SQLITE_ROW) {
    fail(RegistryStatus::OpenFailed, db->error());
    return std::nullopt;
  }
  int type = static_cast<int>(st.column_int(0));
  if (text && type == kTypeString) *text = st.column_text(1);
  if (dword && type == kTypeDword) *dword = static_cast<std::uint32_t>(st.column_int(1));
  ok();
  return type;
}

bool Registry::value_exists(std::string_view name) {
  return lookup(name, nullptr, nullptr).has_value();
}

std::optional<RegistryValueType> Registry::value_type(std::string_view name) {
  auto type = lookup(name, nullptr, nullptr);
  if (!type) return std::nullopt;
  return *type == kTypeDword ? RegistryValueType::Dword : RegistryValueType::String;
}

std::optional<std::string> Registry::read_string(std::string_view name) {
  std::string text;
  auto type = lookup(name, &text, nullptr);
  if (!type) return std::nullopt;
  if (*type != kTypeString) {
    fail(RegistryStatus::WrongType, "the value is not a string");
    return std::nullopt;
  }
  return text;
}

std::optional<std::uint32_t> Registry::read_dword(std::string_view name) {
  std::uint32_t value = 0;
  auto type = lookup(name, nullptr, &value);
  if (!type) return std::nullopt;
  if (*type != kTypeDword) {
    fail(RegistryStatus::WrongType, "the value is not a DWORD");
    return std::nullopt;
  }
  return value;
}

bool Registry::write_value(std::string_view name, int type, const void* data,
                           std::int64_t size, std::uint32_t dword) {
  if (!open_) return fail(RegistryStatus::NoKeyOpen, "no key is open");
  if (read_only_) return fail(RegistryStatus::WriteFailed, "the key is open for reading only");
  Db* db = database(Need::Write);
  if (!db) return fail(RegistryStatus::WriteFailed, error_);
  const std::string key = fold_path(path_, path_.size());
  Transaction tx(db->handle);
  if (!tx.began()) return fail(RegistryStatus::WriteFailed, db->error());
  bool exists = false;
  if (!key_row_exists(*db, key, exists)) return fail(RegistryStatus::WriteFailed, error_);
  if (!exists) return fail(RegistryStatus::WriteFailed, "the key has been deleted");

  // The name keeps the case of its first creation; type and data are replaced.
  Stmt st(db->handle,
          "INSERT INTO vals(key, fold, name, type, data) VALUES(?, ?, ?, ?, ?)"
          " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
  st.text(1, key).text(2, fold_case(name)).text(3, name).integer(4, type);
  if (type == kTypeString) {
    st.text(5, std::string_view(static_cast<const char*>(data), static_cast<size_t>(size)));
  } else {
    st.integer(5, dword);
  }
  if (st.step() != SQLITE_DONE || !tx.commit())
    return fail(RegistryStatus::WriteFailed, db->error());
  return ok();
}

bool Registry::write_string(std::string_view name, std::string_view value) {
  return write_value(name, kTypeString, value.data(), static_cast<std::int64_t>(value.size()), 0);
}

bool Registry::write_dword(std::string_view name, std::uint32_t value) {
  return write_value(name, kTypeDword, nullptr, 0, value);
}

bool Registry::delete_value(std::string_view name) {
  if (!open_) return fail(RegistryStatus::NoKeyOpen, "no key is open");
  if (!value_exists(name)) return false;
  if (read_only_) return fail(RegistryStatus::WriteFailed, "the key is open for reading only");
  Db* db = database(Need::Write);
  if (!db) return fail(RegistryStatus::WriteFailed, error_);
  Transaction tx(db->handle);
  Stmt st(db->handle, "DELETE FROM vals WHERE key=? AND fold=?");
  if (!tx.began() || st.text(1, fold_path(path_, path_.size())).text(2, fold_case(name)).step() !=
                         SQLITE_DONE)
    return fail(RegistryStatus::WriteFailed, db->error());
  bool deleted = sqlite3_changes(db->handle) > 0;
  if (!tx.commit()) return fail(RegistryStatus::WriteFailed, db->error());
  return deleted ? ok() : fail(RegistryStatus::NotFound, "the value does not exist");
}

bool Registry::delete_key(std::string_view path) {
  auto comps = resolve(path);
  if (!comps) return fail(RegistryStatus::BadName, "empty key name");
  const std::string key = fold_path(*comps, comps->size());
  if (key.empty()) return fail(RegistryStatus::BadName, "the root cannot be deleted");
  if (!key_exists(path)) return false;
  Db* db = database(Need::Write);
  if (!db) return fail(RegistryStatus::WriteFailed, error_);
  Transaction tx(db->handle);
  if (!tx.began()) return fail(RegistryStatus::WriteFailed, db->error());
  bool exists = false;
  if (!key_row_exists(*db, key, exists)) return fail(RegistryStatus::WriteFailed, error_);
  if (!exists) return fail(RegistryStatus::NotFound, "the key does not exist");
  Stmt sub(db->handle, "SELECT 1 FROM keys WHERE parent=? LIMIT 1");
  int rc = sub.text(1, key).step();
  if (rc == SQLITE_ROW) return fail(RegistryStatus::HasSubkeys, "the key has subkeys");
  if (rc != SQLITE_DONE) return fail(RegistryStatus::WriteFailed, db->error());
  Stmt vals(db->handle, "DELETE FROM vals WHERE key=?");
  Stmt keys(db->handle, "DELETE FROM keys WHERE path=?");
  if (vals.text(1, key).step() != SQLITE_DONE || keys.text(1, key).step() != SQLITE_DONE ||
      !tx.commit())
    return fail(RegistryStatus::WriteFailed, db->error());
  return ok();
}

std::vector<std::string> Registry::names_of(const char* sql) {
  std::vector<std::string> names;
  if (!open_) {
    fail(RegistryStatus::NoKeyOpen, "no key is open");
    return names;
  }
  ok();
  Db* db = database(Need::Read);
  if (!db || !db->has_schema()) return names;  // an empty hive
  Stmt st(db->handle, sql);
  st.text(1, fold_path(path_, path_.size()));
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) names.push_back(st.column_text(0));
  if (rc != SQLITE_DONE) {
    fail(RegistryStatus::OpenFailed, db->error());
    names.clear();
  }
  return names;
}

std::vector<std::string> Registry::value_names() {
  return names_of("SELECT name FROM vals WHERE key=? ORDER BY id");
}

std::vector<std::string> Registry::key_names() {
  return names_of("SELECT name FROM keys WHERE parent=? ORDER BY path");
}

}  // namespace platform
