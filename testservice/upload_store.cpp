/*
 * Keeps in-progress uploads as records in a map keyed by their code, each with a data file of that
 * name under <data_dir>/uploads, and drops the idle ones. create stores the record and an empty
 * file. UploadWriter then buffers streamed bytes, writes them with pwrite at the upload's offset
 * and reports each written stretch through add_saved, which merges it into the record's sorted
 * ranges. Every record change goes through modify, which refreshes touched, so the sweep measures
 * idleness from the last change. One mutex guards options and records, and the sweep runs under
 * it.
 */
#include "testservice/upload_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>

namespace testservice {

namespace {

// Each of the 32 characters is one of the 16 lower-case hex digits, drawn from std::random_device,
// so every code passes valid_code.
std::string random_code() {
  static const char hex[] = "0123456789abcdef";
  std::random_device rd;
  std::string code;
  for (int i = 0; i < 32; ++i) code += hex[rd() % 16];
  return code;
}

}  // namespace

uint64_t UploadRecord::saved_prefix() const {
  // The prefix counts only when the first merged range starts at byte 0. Ranges [0,100) and
  // [200,300) give 100; [50,100) alone gives 0.
  if (saved.empty() || saved.front().first != 0) return 0;
  return saved.front().second;
}

UploadStore::UploadStore(std::filesystem::path data_dir) : dir_(std::move(data_dir) / "uploads") {
  std::filesystem::create_directories(dir_);
  // The lock is taken because sweep_locked expects it held. records_ is still empty here, so only
  // the pass over stray files can remove anything.
  std::lock_guard lock(mutex_);
  sweep_locked(std::chrono::steady_clock::now());  // files an earlier run left behind
}

size_t UploadStore::sweep(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  return sweep_locked(now);
}

size_t UploadStore::sweep_locked(std::chrono::steady_clock::time_point now) {
  last_sweep_ = now;
  const auto limit = options_.abandon_after;
  size_t dropped = 0;
  std::error_code ec;
  for (auto it = records_.begin(); it != records_.end();) {
    // A record goes once now minus touched reaches abandon_after. With the 24-hour default, one
    // touched 24 hours ago is dropped and one touched 23 hours ago stays. The state is not
    // checked, so open and ended uploads age alike.
    if (now - it->second.touched < limit) {
      ++it;
      continue;
    }
    // The error code keeps a missing data file from throwing; the record is erased either way.
    std::filesystem::remove(data_path(it->first), ec);
    it = records_.erase(it);
    ++dropped;
  }
  // Files no record names: their age is their modification time.
  const auto file_now = std::filesystem::file_time_type::clock::now();
  for (auto f = std::filesystem::directory_iterator(dir_, ec);
       !ec && f != std::filesystem::directory_iterator(); f.increment(ec)) {
    const std::string name = f->path().filename().string();
    // A file named after a live record is left alone here, since that record's touched time
    // governs it.
    if (records_.count(name)) continue;
    auto written = f->last_write_time(ec);
    if (!ec && file_now - written >= limit) std::filesystem::remove(f->path(), ec);
    // Cleared so that a failed stat or removal of one file does not end the loop, whose condition
    // tests ec.
    ec.clear();
  }
  // Only dropped records are counted; stray files removed in the second pass are not.
  return dropped;
}

void UploadStore::set_options(UploadOptions options) {
  std::lock_guard lock(mutex_);
  options_ = std::move(options);
}

UploadOptions UploadStore::options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

bool UploadStore::valid_code(const std::string& code) {
  return code.size() == 32 && std::all_of(code.begin(), code.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::filesystem::path UploadStore::data_path(const std::string& code) const {
  return dir_ / code;
}

UploadRecord UploadStore::create(UploadRecord draft) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // The sweep runs on create at most once a minute. The constructor sets last_sweep_, so a create
  // within a minute of start does not sweep.
  if (now - last_sweep_ >= std::chrono::minutes(1)) sweep_locked(now);
  draft.touched = now;
  // A new code is drawn until it names no existing record.
  do draft.code = random_code();
  while (records_.count(draft.code));
  // O_TRUNC empties a leftover file that happens to carry the new code. A failed open is ignored
  // and the record is still stored.
  int fd = ::open(data_path(draft.code).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  records_[draft.code] = draft;
  return draft;
}

std::optional<UploadRecord> UploadStore::find(const std::string& code) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(code);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::optional<UploadRecord> UploadStore::find_direct(const std::string& path) const {
  std::lock_guard lock(mutex_);
  for (const auto& [code, r] : records_)
    if (r.direct && r.direct_path == path) return r;
  return std::nullopt;
}

std::vector<UploadRecord> UploadStore::all() const {
  std::lock_guard lock(mutex_);
  std::vector<UploadRecord> out;
  for (const auto& [code, r] : records_) out.push_back(r);
  return out;
}

bool UploadStore::modify(const std::string& code,
                         const std::function<void(UploadRecord&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(code);
  if (it == records_.end()) return false;
  // change runs under the store's mutex, so it must not call back into this store.
  change(it->second);
  it->second.touched = std::chrono::steady_clock::now();
  return true;
}

void UploadStore::add_saved(const std::string& code, uint64_t begin, uint64_t end) {
  // Empty or reversed ranges are ignored and leave touched unchanged.
  if (end <= begin) return;
  modify(code, [&](UploadRecord& r) {
    r.saved.emplace_back(begin, end);
    // After sorting by begin, one pass merges any range whose begin is at or before the previous
    // end. Example: [0,10), [10,20) and [30,40) become [0,20) and [30,40).
    std::sort(r.saved.begin(), r.saved.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto& s : r.saved) {
      if (!merged.empty() && s.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, s.second);
      else
        merged.push_back(s);
    }
    r.saved = std::move(merged);
  });
}

bool UploadStore::fail(const std::string& code, const std::string& reason) {
  return modify(code, [&](UploadRecord& r) {
    r.state = UploadRecord::State::Failed;
    r.error = reason;
  });
}

UploadWriter::UploadWriter(UploadStore& store, std::string code, uint64_t offset, uint64_t limit)
    : store_(store), code_(std::move(code)), offset_(offset), limit_(limit) {
  // Without O_CREAT the data file must already exist from create; if it does not, fd_ stays -1 and
  // ok() is false.
  fd_ = ::open(store_.data_path(code_).c_str(), O_WRONLY | O_CLOEXEC);
  buffer_.reserve(1 << 20);
}

UploadWriter::~UploadWriter() {
  flush();
  if (fd_ >= 0) ::close(fd_);
}

bool UploadWriter::write(const char* data, size_t size) {
  if (!ok()) return false;
  // limit counts bytes taken by this writer, not file offsets. A write that would pass it is
  // refused whole, and none of it is buffered.
  if (written_ + size > limit_) {
    over_limit_ = true;
    return false;
  }
  buffer_.append(data, size);
  written_ += size;
  if (buffer_.size() >= (1u << 20)) return flush();
  return true;
}

bool UploadWriter::flush() {
  if (fd_ < 0 || failed_) return false;
  size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                         off_t(offset_ + flushed_ + done));
    if (n <= 0) {
      failed_ = true;
      break;
    }
    done += size_t(n);
  }
  // Only bytes that reached the file are recorded. For example, offset 1000, flushed 0 and done
  // 500 add [1000,1500).
  if (done) store_.add_saved(code_, offset_ + flushed_, offset_ + flushed_ + done);
  flushed_ += done;
  // Unwritten bytes stay buffered, but failed_ makes every later flush return at once.
  buffer_.erase(0, done);
  return !failed_;
}

}  // namespace testservice
