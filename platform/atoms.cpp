/*
 * Each public call builds a Table, which takes an exclusive flock on atoms.lock and loads
 * atoms.table, dropping lines that do not read and holders whose process has ended. The lock is
 * held until the Table is destroyed. add and remove change the loaded entries and write them back
 * through save, while find writes only when the load dropped something and name never writes. A
 * holder is a pid paired with that process's start time, so a process that later reuses the pid
 * does not inherit the old holder's uses.
 */
#include "atoms.h"

#include "folders.h"
#include "processes.h"
#include "text_case.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace platform::atoms {
namespace {

// Atoms are handed out from here up to 0xFFFF, and load rejects any stored number outside that
// range.
constexpr Atom first_atom = 0xC000;
constexpr std::size_t max_name = 255;

struct Holder {
  pid_t pid = 0;
  std::uint64_t start = 0;
  // The defaulted ordering lets Holder serve as a map key; it compares pid first, then start.
  auto operator<=>(const Holder&) const = default;
};

struct Entry {
  Atom atom = 0;
  std::string name;
  // Adds counted per holder. An entry whose map becomes empty is erased by the next save.
  std::map<Holder, unsigned> uses;
};

// Names are stored as hex so that blanks and commas cannot split the line's fields. For example,
// "a b" is written as "612062".
std::string to_hex(std::string_view s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Returns nullopt for an odd length or for a pair that is not two hex digits.
std::optional<std::string> from_hex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    char pair[3] = {s[i], s[i + 1], 0};
    char* end = nullptr;
    long v = std::strtol(pair, &end, 16);
    if (end != pair + 2) return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

Holder self() {
  // Computed once per process, since neither the pid nor the start time changes.
  static const Holder h{::getpid(), processes::start_time(::getpid())};
  return h;
}

// The table, locked for one operation.
class Table {
 public:
  // Every early return leaves lock_fd_ at -1, so ok() is false and the caller gives up.
  Table() {
    std::string dir;
    try {
      dir = folders::runtime_dir();
    } catch (const folders::UnsafeFolder&) {
      return;  // logged by folders; no table, so every call fails
    }
    path_ = dir + "/atoms.table";
    lock_fd_ = ::open((dir + "/atoms.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return;
    // The lock wait is retried when a signal interrupts it; any other error gives up.
    while (::flock(lock_fd_, LOCK_EX) != 0)
      if (errno != EINTR) {
        ::close(lock_fd_);
        lock_fd_ = -1;
        return;
      }
    load();
  }
  ~Table() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  bool ok() const { return lock_fd_ >= 0; }
  std::vector<Entry>& entries() { return entries_; }

  Entry* by_name(std::string_view name) {
    // Names match without regard to case, so "s:=x" finds an entry stored as "S:=x".
    auto key = fold_case(name);
    for (auto& e : entries_)
      if (fold_case(e.name) == key) return &e;
    return nullptr;
  }
  Entry* by_atom(Atom atom) {
    for (auto& e : entries_)
      if (e.atom == atom) return &e;
    return nullptr;
  }

  bool save() {
    // Entries with no use left are dropped before writing. Writing to a temporary file and
    // renaming it means a failed write leaves the old table in place.
    std::erase_if(entries_, [](const Entry& e) { return e.uses.empty(); });
    auto tmp = path_ + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      for (const auto& e : entries_) {
        out << e.atom << ' ' << to_hex(e.name) << ' ';
        bool first = true;
        for (const auto& [h, n] : e.uses) {
          out << (first ? "" : ",") << h.pid << '-' << h.start << '=' << n;
          first = false;
        }
        out << '\n';
      }
      out.flush();
      if (!out) return false;
    }
    return std::rename(tmp.c_str(), path_.c_str()) == 0;
  }

  // True when load dropped a line or a holder, so the file on disk is stale even if nothing was
  // added.
  bool changed() const { return changed_; }

 private:
  // Lines: "<atom> <name as hex> <pid>-<start>=<uses>[,...]". A line that does not
  // read is dropped; holders that ended are dropped with their uses.
  void load() {
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      unsigned atom = 0;
      std::string hex, holders;
      fields >> atom >> hex >> holders;
      auto name = from_hex(hex);
      if (!fields || !name || name->empty() || atom < first_atom || atom > 0xFFFF) {
        changed_ = true;
        continue;
      }
      Entry e{static_cast<Atom>(atom), *name, {}};
      std::istringstream list(holders);
      for (std::string item; std::getline(list, item, ',');) {
        unsigned long pid = 0;
        unsigned long long start = 0;
        unsigned uses = 0;
        if (std::sscanf(item.c_str(), "%lu-%llu=%u", &pid, &start, &uses) != 3 || uses == 0) continue;
        Holder h{static_cast<pid_t>(pid), start};
        if (processes::is_running(h.pid, h.start))
          e.uses[h] += uses;
        else
          changed_ = true;
      }
      // When two lines share an atom or a name, the first one read is kept and the later ones are
      // dropped.
      if (!e.uses.empty() && !by_atom(e.atom) && !by_name(e.name))
        entries_.push_back(std::move(e));
      else
        changed_ = true;
    }
  }

  std::string path_;
  int lock_fd_ = -1;
  std::vector<Entry> entries_;
  bool changed_ = false;
};

bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= max_name && name.find('\0') == std::string_view::npos;
}

}  // namespace

Atom add(std::string_view name) {
  if (!valid_name(name)) return 0;
  Table t;
  if (!t.ok()) return 0;
  Entry* e = t.by_name(name);
  if (!e) {
    // Takes the lowest free number. When 0xC000 through 0xFFFF are all taken, it returns 0 without
    // writing.
    Atom atom = first_atom;
    while (t.by_atom(atom)) {
      if (atom == 0xFFFF) return 0;
      ++atom;
    }
    t.entries().push_back(Entry{atom, std::string(name), {}});
    e = &t.entries().back();
  }
  ++e->uses[self()];
  // The atom is read before save, because save's erase_if can shift other entries and leave e
  // dangling.
  Atom atom = e->atom;
  return t.save() ? atom : 0;
}

Atom find(std::string_view name) {
  if (!valid_name(name)) return 0;
  Table t;
  if (!t.ok()) return 0;
  Entry* e = t.by_name(name);
  Atom atom = e ? e->atom : 0;
  // Writes only to clear out what load dropped; a plain lookup leaves the file as it is.
  if (t.changed()) t.save();
  return atom;
}

bool remove(Atom atom) {
  Table t;
  if (!t.ok()) return false;
  Entry* e = t.by_atom(atom);
  if (!e) {
    if (t.changed()) t.save();
    return false;
  }
  auto it = e->uses.find(self());
  // Without a use of its own, the caller takes one from the first holder in map order, which is
  // the lowest pid.
  if (it == e->uses.end()) it = e->uses.begin();
  if (--it->second == 0) e->uses.erase(it);
  return t.save();
}

std::string name(Atom atom) {
  Table t;
  if (!t.ok()) return {};
  Entry* e = t.by_atom(atom);
  return e ? e->name : std::string();
}

}  // namespace platform::atoms
