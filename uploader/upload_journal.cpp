/*
 * Implements the append-only journal. Each change becomes a record, framed with its length and a
 * checksum, and is appended with one write. Commit makes all appended records durable with one
 * sync shared by concurrent callers. Load replays records into a state until the first bad one. An
 * in-memory copy of the state (FState) is kept beside the file, so BaseRecord can write it whole
 * when Start runs or when the file has grown too large. Append, Rewrite and BaseRecord expect
 * FLock to be held by their public callers, and a failed append marks the journal broken until the
 * next Start.
 */
#include "uploader/upload_journal.h"

#include "client/drive_messages.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A journal this much larger than its first record (and past the least size) starts anew.
constexpr std::size_t kLeastRewriteSize = 1 << 20;
// Together with kLeastRewriteSize: a 100 KB first record lets the file grow to max(1 MB, 400 KB) =
// 1 MB before a Commit rewrites it; a 2 MB first record lets it grow to 8 MB.
constexpr std::size_t kRewriteFactor = 4;
// Four bytes of length followed by four bytes of checksum.
constexpr std::size_t kFrameHead = 8;
// A record longer than this is damage, not a record (the whole state of a long queue fits).
constexpr std::uint32_t kLongestRecord = 1u << 30;

std::uint32_t Crc32(const std::string& Bytes) {
  // The lookup table is built once, on first use; initialisation of a function-local static is
  // thread-safe.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : Bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PutU32(std::string& Out, std::uint32_t Value) {
  // The value is written least significant byte first: 0x01020304 becomes the bytes 04 03 02 01,
  // and GetU32 reads them back in the same order.
  for (int i = 0; i < 4; ++i) Out.push_back(static_cast<char>((Value >> (8 * i)) & 0xFF));
}

std::uint32_t GetU32(const std::string& Bytes, std::size_t At) {
  std::uint32_t v = 0;
  // The caller must make sure At + 4 <= size; Load checks this before each call.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(Bytes[At + i])) << (8 * i);
  return v;
}

std::string Frame(char Kind, const std::string& Strings) {
  std::string body(1, Kind);
  body += Strings;
  std::string frame;
  frame.reserve(kFrameHead + body.size());
  // The length counts the kind byte plus the strings, not the 8-byte head, and the checksum covers
  // exactly the same bytes.
  PutU32(frame, static_cast<std::uint32_t>(body.size()));
  PutU32(frame, Crc32(body));
  frame += body;
  return frame;
}

void WriteEntry(TStringSequenceWriter& W, const std::string& Local, const TFileDestination& D, const std::string& Save) {
  // The order of the six strings must match ReadEntry exactly; changing one without the other
  // makes every stored entry read wrongly.
  W.WriteString(Local);
  W.WriteString(D.PId);
  W.WriteString(D.Id);
  W.WriteString(D.Name);
  W.WriteString(StoredPasswordText(D));
  W.WriteString(Save);
}

void ReadEntry(TStringSequenceReader& R, TUploadCache& Queue) {
  const std::string local = R.ReadString();
  TFileDestination d;
  d.PId = R.ReadString();
  d.Id = R.ReadString();
  d.Name = R.ReadString();
  TakeStoredPassword(d, R.ReadString());
  const std::string save = R.ReadString();
  // The save number is attached after Add, because SetSave finds the entry by its local path.
  Queue.Add(local, d);
  Queue.SetSave(local, save);
}

// Applies one record's body to State; throws EStringSequenceError when it is malformed.
void Apply(const std::string& Body, TUploadJournalState& State) {
  // Body holds at least one byte, since Load rejects a length of 0, so Body[0] and substr(1) stay
  // in range.
  TStringSequenceReader r(std::string_view(Body).substr(1));
  switch (Body[0]) {
    case 'B':
      // A 'B' record discards everything applied before it.
      State = {};
      r.ReadListMark(kSeqListBegin);
      while (r.PeekByte() != kSeqListEnd) ReadEntry(r, State.Queue);
      r.ReadListMark(kSeqListEnd);
      r.ReadListMark(kSeqListBegin);
      while (r.PeekByte() != kSeqListEnd) State.Reports.push_back(r.ReadString());
      r.ReadListMark(kSeqListEnd);
      break;
    case 'E':
      ReadEntry(r, State.Queue);
      break;
    case 'X':
      State.Queue.Remove(r.ReadString());
      break;
    case 'R':
      State.Reports.push_back(r.ReadString());
      break;
    case 'A':
      // An 'A' record with no report waiting is ignored rather than treated as damage.
      if (!State.Reports.empty()) State.Reports.pop_front();
      break;
    default:
      throw EStringSequenceError("Unknown record", 0);
  }
  // Bytes left over after a record that otherwise parsed mean its kind and content disagree, so
  // the record counts as unreadable.
  if (!r.AtEnd()) throw EStringSequenceError("Data after the end of the record", r.Position());
}

}  // namespace

TUploadJournal::TUploadJournal(std::string FileName, TUploadCacheFileCalls Calls)
    : FFileName(std::move(FileName)), FCalls(std::move(Calls)) {}

TUploadJournal::~TUploadJournal() {
  if (FFd >= 0) ::close(FFd);
}

std::optional<TUploadJournalState> TUploadJournal::Load(std::string* Error) const {
  if (Error) Error->clear();
  const int fd = ::open(FFileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing journal is a normal start: the result is nullopt and *Error stays empty.
    if (errno != ENOENT && Error) *Error = "Cannot open " + FFileName + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried; any other error abandons the load.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (Error) *Error = "Cannot read " + FFileName + ": " + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);

  TUploadJournalState state;
  std::size_t at = 0;
  std::size_t records = 0;
  std::string why;
  while (at < bytes.size()) {
    if (bytes.size() - at < kFrameHead) {
      why = "a record is cut";
      break;
    }
    const std::uint32_t length = GetU32(bytes, at);
    // The first check guarantees at least kFrameHead bytes remain, so the size_t subtraction here
    // cannot wrap below zero.
    if (length == 0 || length > kLongestRecord || bytes.size() - at - kFrameHead < length) {
      why = "a record is cut";
      break;
    }
    const std::string body = bytes.substr(at + kFrameHead, length);
    if (Crc32(body) != GetU32(bytes, at + 4)) {
      why = "a record is damaged";
      break;
    }
    // The first record must be 'B', and only the first: a later 'B', or a first record of another
    // kind, stops the reading.
    if ((records == 0) != (body[0] == 'B')) {
      why = "the records are out of order";
      break;
    }
    try {
      Apply(body, state);
    } catch (const EStringSequenceError& e) {
      why = std::string("a record cannot be read (") + e.what() + ")";
      break;
    }
    ++records;
    // at advances only past records that were applied, so the offset in the error message is where
    // the bad record begins.
    at += kFrameHead + length;
  }
  // After a bad record the earlier ones still count. For example, a 'B' followed by a cut 'E'
  // returns the state of the 'B', with an error naming the byte where the 'E' starts.
  if (records == 0) {
    if (Error) *Error = "The journal " + FFileName + " holds no state: " + (why.empty() ? "it is empty" : why);
    return std::nullopt;
  }
  if (!why.empty() && Error)
    *Error = "The journal " + FFileName + " is read up to byte " + std::to_string(at) + ", where " + why;
  return state;
}

std::string TUploadJournal::BaseRecord() const {
  TStringSequenceWriter w;
  w.WriteListBegin();
  for (const auto& [local, d] : FState.Queue.Entries()) WriteEntry(w, local, d, FState.Queue.SaveOf(local));
  w.WriteListEnd();
  w.WriteListBegin();
  for (const auto& report : FState.Reports) w.WriteString(report);
  w.WriteListEnd();
  return Frame('B', w.Bytes());
}

bool TUploadJournal::Rewrite(std::string* Error) {
  // Under FLock, so no record is appended to the file being replaced.
  const std::string base = BaseRecord();
  // The old descriptor is closed before the file is replaced, so later appends go to the new file
  // and not to the one replaced.
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
  // On failure FFd stays -1, so Append drops changes and Commit fails until a later Start
  // succeeds.
  if (!ReplaceFileWhole(FFileName, base, FCalls, Error)) return false;
  FFd = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (FFd < 0) {
    if (Error) *Error = "Cannot open " + FFileName + ": " + std::strerror(errno);
    return false;
  }
  FBroken = false;
  FBrokenWhy.clear();
  FSize = FBaseSize = base.size();
  // The base record holds the whole state, which covers every record appended so far, so FDurable
  // catches up with FAppended without a separate sync.
  FDurable = FAppended;
  return true;
}

bool TUploadJournal::Start(const TUploadJournalState& State, std::string* Error) {
  std::lock_guard lock(FLock);
  // FState is replaced even when Rewrite then fails.
  FState = State;
  return Rewrite(Error);
}

bool TUploadJournal::Started() const {
  std::lock_guard lock(FLock);
  return FFd >= 0;
}

void TUploadJournal::Append(char Kind, const std::string& Strings) {
  // When the journal is not started or is broken, the record is dropped, while callers still
  // update FState.
  if (FFd < 0 || FBroken) return;
  const std::string frame = Frame(Kind, Strings);
  std::size_t done = 0;
  while (done < frame.size()) {
    // The write may be partial; the loop resumes from done.
    const long n = FCalls.Write(FFd, frame.data() + done, frame.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is treated as a failure with EIO, so the loop cannot spin forever without
    // progress.
    if (n <= 0) {
      // A record cut here would hide every later one: nothing more is recorded, and
      // Commit fails until the journal starts anew.
      FBroken = true;
      FBrokenWhy = std::string("Cannot write ") + FFileName + ": " + std::strerror(n < 0 ? errno : EIO);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  // FSize and FAppended grow only once the whole frame is written, so a broken frame never counts
  // as appended.
  FSize += frame.size();
  ++FAppended;
}

void TUploadJournal::MatchQueue(const TUploadCache& Queue) {
  std::lock_guard lock(FLock);
  std::vector<std::string> gone;
  // First pass: each path the journal holds that Queue no longer has gets an 'X' record.
  for (const auto& [local, d] : FState.Queue.Entries())
    if (!Queue.Find(local)) gone.push_back(local);
  for (const auto& local : gone) {
    TStringSequenceWriter w;
    w.WriteString(local);
    Append('X', w.Bytes());
    FState.Queue.Remove(local);
  }
  for (const auto& [local, d] : Queue.Entries()) {
    const std::string save = Queue.SaveOf(local);
    const TFileDestination* known = FState.Queue.Find(local);
    // An entry with the same destination and the same save number appends nothing, so calling this
    // with an unchanged queue writes no record.
    if (known && *known == d && FState.Queue.SaveOf(local) == save) continue;
    TStringSequenceWriter w;
    WriteEntry(w, local, d, save);
    Append('E', w.Bytes());
    // FState follows Queue even when Append dropped the record.
    FState.Queue.Add(local, d);
    FState.Queue.SetSave(local, save);
  }
}

void TUploadJournal::AddReport(const std::string& Payload) {
  std::lock_guard lock(FLock);
  TStringSequenceWriter w;
  w.WriteString(Payload);
  Append('R', w.Bytes());
  FState.Reports.push_back(Payload);
}

void TUploadJournal::TakeReport() {
  std::lock_guard lock(FLock);
  // An 'A' record has no body beyond its kind byte.
  Append('A', {});
  if (!FState.Reports.empty()) FState.Reports.pop_front();
}

bool TUploadJournal::Commit(std::string* Error) {
  std::unique_lock lock(FLock);
  // mine counts only the records appended before this call; later appends need a later Commit.
  const std::uint64_t mine = FAppended;
  for (;;) {
    if (FFd < 0 || FBroken) {
      if (Error) *Error = FBroken ? FBrokenWhy : "The journal " + FFileName + " is not started";
      return false;
    }
    // Another caller's flush may already have covered these records.
    if (FDurable >= mine) return true;
    if (FFlushing) {
      // Served by this flush when it covers our records, else by the next one, which
      // one of the waiters makes for all of them.
      FFlushed.wait(lock);
      continue;
    }
    FFlushing = true;
    bool flushed;
    std::string why;
    // Example: with FBaseSize 300 KB, FSize 1.3 MB exceeds max(1 MB, 1.2 MB), so the file is
    // rewritten. The rewrite keeps FLock held, so appends wait meanwhile.
    if (FSize > std::max(kLeastRewriteSize, kRewriteFactor * FBaseSize)) {
      // Grown well past its state: the state alone, flushed, serves as this flush.
      flushed = Rewrite(&why);
    } else {
      // target is taken before unlocking, so records appended while the sync runs are not claimed
      // as durable by it.
      const std::uint64_t target = FAppended;
      const int fd = FFd;
      // FLock is released during the sync so that other threads can append; FFlushing keeps a
      // second Commit from syncing at the same time.
      lock.unlock();
      flushed = FCalls.Sync(fd) == 0;
      // errno is saved before lock() runs, since that call could change it.
      const int err = errno;
      lock.lock();
      // max keeps FDurable from moving backwards if a Start raised it while the sync ran.
      if (flushed) FDurable = std::max(FDurable, target);
      else why = "Cannot write " + FFileName + ": " + std::strerror(err);
    }
    FFlushing = false;
    // Every waiter wakes and checks again; one whose records are still not durable starts the next
    // flush.
    FFlushed.notify_all();
    if (!flushed) {
      // Only this caller reports this failure; the waiters woken above try a flush of their own.
      if (Error) *Error = why;
      return false;
    }
  }
}

bool TUploadJournal::CommitDue() const {
  std::lock_guard lock(FLock);
  // Records dropped while the journal is broken are never counted, so a broken journal shows
  // nothing due.
  return FFd >= 0 && FAppended > FDurable;
}

void TUploadJournal::Remove() {
  std::lock_guard lock(FLock);
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
  // The file is replaced with empty content and the result is ignored; a later Load finds no state
  // in it.
  ReplaceFileWhole(FFileName, {}, FCalls);
}

TUploadJournalState TUploadJournal::State() const {
  std::lock_guard lock(FLock);
  return FState;
}
