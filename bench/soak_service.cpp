/*
 * Runs the local test service in a child process and drives it from the soak over two pipes, with
 * one line per command and tab-separated fields. ServeForSoak is the child's side: it finds or
 * creates alice and her "Soak" folder, starts the service, prints "ready ADDRESS PORT" and answers
 * stdin lines until "quit". TServiceProcess is the parent's side: Start forks and execs the
 * executable with --service and waits for that ready line, and each command method sends one line
 * through Ask and reads the reply through ReadLine while holding FLock. A "tree" reply is several
 * lines closed by "end", and every other command gets "ok" or "fail". Start keeps the served port
 * in FPort, so a start after Kill asks for the same port and data.
 */
#include "soak_service.h"

#include "testservice/test_service.h"

#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace soak {

namespace {

// Splits at every tab, so f[0] always exists: an empty line gives one empty field and a trailing
// tab gives an empty last field. For the last field, tab is npos and substr takes the rest.
std::vector<std::string> Fields(const std::string& Line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto tab = Line.find('\t', start);
    out.push_back(Line.substr(start, tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string rather than an
// error.
std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The service's half: the store of one user below her folder "Soak".
class TServed {
 public:
  TServed(testservice::TestService& Service, std::string Owner, std::int64_t Top)
      : FService(Service), FOwner(std::move(Owner)), FTop(Top) {}

  // "tree" alone lists from the top folder; "tree\tw0/" lists only below w0/ with every path
  // prefixed by it, and an unknown path answers just "end". The other commands split the path at
  // its last slash: "a/b.txt" gives parent "a/" and name "b.txt", while "x" gives parent "" (the
  // top) and name "x".
  std::string Answer(const std::string& Line) {
    const auto f = Fields(Line);
    auto& files = FService.files();
    if (f[0] == "tree") {
      std::ostringstream out;
      const auto below = f.size() > 1 ? Find(f[1]) : std::optional<std::int64_t>(FTop);
      if (below) Walk(*below, f.size() > 1 ? f[1] : std::string(), out);
      out << "end";
      return out.str();
    }
    // Every command but tree needs a path field.
    if (f.size() < 2) return "fail";
    const auto slash = f[1].find_last_of('/');
    const std::string parentPath = slash == std::string::npos ? "" : f[1].substr(0, slash + 1);
    const std::string name = f[1].substr(slash == std::string::npos ? 0 : slash + 1);
    const auto parent = Find(parentPath);
    const auto item = Find(f[1]);
    bool ok = false;
    // mkdir fails when an item of that path exists already.
    if (f[0] == "mkdir" && parent && !item) {
      ok = files.create_folder(FOwner, *parent, name) != 0;
    } else if (f[0] == "put" && f.size() == 3 && parent) {
      // put overwrites the content of an existing item or creates a new file. The temporary file
      // named in f[2] is removed whatever the outcome.
      const std::string content = ReadFile(f[2]);
      ok = item ? files.write_content(*item, content) : files.create_file(FOwner, *parent, name, content) != 0;
      fs::remove(f[2]);
    } else if (f[0] == "rename" && f.size() == 3 && item) {
      // Only the name changes; the item stays in its folder.
      auto record = files.item(*item);
      if (record) {
        record->name = f[2];
        ok = files.update(*record);
      }
    } else if (f[0] == "delete" && item) {
      ok = files.remove(*item);
    }
    return ok ? "ok" : "fail";
  }

 private:
  // The id of a path relative to the top folder ("" the top, "a/b/" or "a/b" an item).
  std::optional<std::int64_t> Find(std::string Path) {
    // Walks one name at a time from the top folder, so "a/b/" looks up "a" and then "b" and stops
    // once Path is empty. A name missing from a listing ends the walk with nullopt.
    std::int64_t at = FTop;
    while (!Path.empty()) {
      const auto slash = Path.find('/');
      const std::string name = Path.substr(0, slash);
      Path = slash == std::string::npos ? "" : Path.substr(slash + 1);
      const auto listing = FService.files().listing(FOwner, at);
      const testservice::Item* item = listing ? listing->named(name) : nullptr;
      if (!item) return std::nullopt;
      at = item->id;
    }
    return at;
  }

  // Depth first, with each folder's line before its contents: "D\tpath/\tid" or
  // "F\tpath\tcontent-path\tid". The content path lets the parent read a file straight from the
  // service's store. A folder whose children cannot be listed adds nothing below it.
  void Walk(std::int64_t Folder, const std::string& Prefix, std::ostream& Out) {
    for (const auto& item : FService.files().children(FOwner, Folder).value_or(std::vector<testservice::Item>{})) {
      if (item.folder) {
        Out << "D\t" << Prefix << item.name << "/\t" << item.id << "\n";
        Walk(item.id, Prefix + item.name + "/", Out);
      } else {
        Out << "F\t" << Prefix << item.name << "\t" << FService.files().content_path(item.id).string() << "\t"
            << item.id << "\n";
      }
    }
  }

  testservice::TestService& FService;
  std::string FOwner;
  std::int64_t FTop;
};

}  // namespace

int ServeForSoak(const std::string& Data, int Port, const std::string& Faults) {
  testservice::ServiceOptions options;
  options.data_dir = Data;
  options.port = Port;
  testservice::TestService svc(options);
  auto alice = svc.users().find_login("alice");
  if (!alice) alice = svc.users().add_user("alice", "pw-alice");
  // Reuses an existing "Soak" folder at the root (folder 0), so a service restarted on the same
  // data keeps the same top, and creates one only when none is found.
  std::int64_t top = 0;
  for (const auto& item : svc.files().children(alice->id, 0).value_or(std::vector<testservice::Item>{}))
    if (item.folder && item.name == "Soak") top = item.id;
  if (top == 0) top = svc.files().create_folder(alice->id, 0, "Soak");
  svc.set_fault_file(Faults);
  // A port just left by a killed service may stay taken for a moment.
  std::string error;
  bool started = false;
  // Up to 100 tries, 100 ms apart, about ten seconds in all.
  for (int i = 0; i < 100 && !(started = svc.start(&error)); ++i) std::this_thread::sleep_for(100ms);
  if (!started) {
    std::cerr << "soak service: " << error << std::endl;
    return 1;
  }
  // Start waits for this exact line; endl flushes it through the pipe.
  std::cout << "ready " << svc.address() << " " << svc.port() << std::endl;
  TServed served(svc, alice->id, top);
  // Each answer is flushed at once, since the parent blocks until it arrives.
  for (std::string line; std::getline(std::cin, line) && line != "quit";)
    std::cout << served.Answer(line) << std::endl;
  svc.stop();
  return 0;
}

TServiceProcess::TServiceProcess(std::string Self, std::string Data, std::string Faults)
    : FSelf(std::move(Self)), FData(std::move(Data)), FFaults(std::move(Faults)) {}

TServiceProcess::~TServiceProcess() { Stop(); }

std::string TServiceProcess::Address() {
  std::lock_guard lock(FLock);
  return FAddress;
}

bool TServiceProcess::Start() {
  std::lock_guard lock(FLock);
  // A running child is kept as it is, with no restart.
  if (FPid > 0) return true;
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps these pipe ends out of other children; dup2 in the forked child clears the
  // flag on descriptors 0 and 1.
  if (::pipe2(toChild, O_CLOEXEC) != 0) return false;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return false;
  }
  std::string port = std::to_string(FPort);
  std::string service = "--service";
  // FPort is 0 on the first start, which asks the service for a free port.
  char* argv[] = {FSelf.data(), service.data(), FData.data(), port.data(), FFaults.data(), nullptr};
  FPid = ::fork();
  if (FPid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    // Nothing else of ours goes along: a file of the drive held open here would make the
    // killed service wait for the drive as it ends.
    ::close_range(3, ~0U, 0);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  FIn = toChild[1];
  FOut = fromChild[0];
  FBuffer.clear();
  // ReadLine gives an empty string when the child ends or stays silent, so the parse below fails
  // and the child is killed.
  std::istringstream ready(ReadLine());
  std::string word, address;
  int servedPort = 0;
  if (!(ready >> word >> address >> servedPort) || word != "ready") {
    KillLocked();
    return false;
  }
  FAddress = address;
  FPort = servedPort;
  return true;
}

void TServiceProcess::Kill() {
  std::lock_guard lock(FLock);
  KillLocked();
}

// Needs FLock held. waitpid reaps the killed child before the pipes close.
void TServiceProcess::KillLocked() {
  if (FPid <= 0) return;
  ::kill(FPid, SIGKILL);
  ::waitpid(FPid, nullptr, 0);
  FPid = -1;
  ::close(FIn);
  ::close(FOut);
  FIn = FOut = -1;
}

// Asks the child to quit and waits up to 200 × 50 ms = 10 s. If the child exits, the pipes are
// closed and KillLocked does nothing; otherwise KillLocked ends it.
void TServiceProcess::Stop() {
  std::lock_guard lock(FLock);
  if (FPid <= 0) return;
  [[maybe_unused]] const auto written = ::write(FIn, "quit\n", 5);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(FPid, nullptr, WNOHANG) == FPid) {
      FPid = -1;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (FPid < 0) {
    ::close(FIn);
    ::close(FOut);
    FIn = FOut = -1;
  }
  KillLocked();
}

// Returns the next line without its newline and keeps any further bytes in FBuffer for the next
// call. On failure it returns an empty string, which callers cannot tell from an empty line.
std::string TServiceProcess::ReadLine() {
  for (;;) {
    const auto eol = FBuffer.find('\n');
    if (eol != std::string::npos) {
      std::string line = FBuffer.substr(0, eol);
      FBuffer.erase(0, eol + 1);
      return line;
    }
    pollfd p{FOut, POLLIN, 0};
    char block[65536];
    ssize_t n = 0;
    // A child that ended before it answered may leave the pipe open in another process
    // forked meanwhile: its end is seen by its exit, not by the pipe's.
    int waited = 0, ready = 0;
    // Polls a second at a time for about two minutes, and in each silent second checks whether the
    // child has exited.
    while (FOut >= 0 && (ready = ::poll(&p, 1, 1000)) == 0 && ++waited < 120) {
      int status = 0;
      if (FPid > 0 && ::waitpid(FPid, &status, WNOHANG) == FPid) {
        std::fprintf(stderr, "soak service: ended before it answered (status %d)\n", status);
        FPid = -1;
        ::close(FIn);
        ::close(FOut);
        FIn = FOut = -1;
        return {};
      }
    }
    // A timeout, a poll error, end of file or a failed read all give an empty string.
    if (FOut < 0 || ready <= 0 || (n = ::read(FOut, block, sizeof block)) <= 0) return {};
    FBuffer.append(block, static_cast<std::size_t>(n));
  }
}

// Needs FLock held; with no child it answers empty.
std::string TServiceProcess::Ask(const std::string& Line) {
  if (FPid <= 0) return {};
  const std::string text = Line + "\n";
  if (::write(FIn, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
  return ReadLine();
}

bool TServiceProcess::MakeFolder(const std::string& Path) {
  std::lock_guard lock(FLock);
  return Ask("mkdir\t" + Path) == "ok";
}

bool TServiceProcess::Put(const std::string& Path, const std::string& Content) {
  // Content travels by a file beside the data, numbered so successive puts get distinct names, and
  // is written before the lock is taken. The child removes the file; removing it here too covers a
  // command that never reached the child.
  const std::string file = FData + "-put-" + std::to_string(++FPut);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << Content;
  std::lock_guard lock(FLock);
  const bool ok = Ask("put\t" + Path + "\t" + file) == "ok";
  std::error_code ec;
  fs::remove(file, ec);
  return ok;
}

bool TServiceProcess::Rename(const std::string& Path, const std::string& NewName) {
  std::lock_guard lock(FLock);
  return Ask("rename\t" + Path + "\t" + NewName) == "ok";
}

bool TServiceProcess::Delete(const std::string& Path) {
  std::lock_guard lock(FLock);
  return Ask("delete\t" + Path) == "ok";
}

// Reads reply lines until "end". Lines of another shape are skipped, and the id is taken from each
// line's last field. It returns false when ReadLine gave an empty line before "end".
bool TServiceProcess::Tree(TTree& Out, const std::string& Below, std::map<std::string, std::int64_t>* Ids) {
  Out.clear();
  if (Ids) Ids->clear();
  std::lock_guard lock(FLock);
  std::string line = Ask(Below.empty() ? "tree" : "tree\t" + Below);
  for (; !line.empty() && line != "end"; line = ReadLine()) {
    const auto f = Fields(line);
    if (f[0] == "D" && f.size() == 3) Out[f[1]] = "";
    else if (f[0] == "F" && f.size() == 4) Out[f[1]] = Ids ? std::string() : ReadFile(f[2]);
    else continue;
    if (Ids) (*Ids)[f[1]] = std::strtoll(f.back().c_str(), nullptr, 10);
  }
  return line == "end";
}

}  // namespace soak
