// Uploads in progress: what doInitUpload agreed with the client, the bytes saved so far
// and how the upload ended.
//
// Each upload has a code of 32 lower-case hex digits and a data file
// <data_dir>/uploads/<code>, written at the offsets the transfers name (one stream,
// parts, the storage host) and moved into the file store on completion. The saved
// bytes are kept as ranges, so a cut transfer leaves an exact "last saved byte" (the
// length of the gap-free run from byte 0). An upload nobody touched for
// UploadOptions::abandon_after (a day unless set) is dropped with its data file, and so is
// the record of one that ended that long ago; data files that no record names (left by an
// earlier run of the service) go once they are that old. The sweep runs on new uploads, at
// most once a minute, and whenever sweep() is called. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testservice {

// What doInitUpload offers; set by tests through UploadStore::set_options.
struct UploadOptions {
  bool resume_allowed = true;     // "resumeallowed"
  bool multi_stream = true;       // offer parts when the client asks for them
  uint64_t part_size = 0;         // 0: the size over the asked part count, rounded up
  int64_t parallel_streams = 4;   // "limitparallelstreams" (0 and less are sent as they are)
  bool direct = false;            // offer the direct upload to the storage host
  std::string direct_method = "PUT";
  // Headers the direct upload must carry besides a per-upload "X-Storage-Signature".
  std::vector<std::pair<std::string, std::string>> direct_headers = {
      {"Content-Type", "application/octet-stream"}};
  // "rename_fail" or "conflict" forces that versioning answer on every completion that
  // meets a file of the same name; "" versions normally.
  std::string versioning_outcome;
  // Uploads idle this long are dropped with their data.
  std::chrono::seconds abandon_after = std::chrono::hours(24);
};

struct UploadRecord {
  std::string code;
  std::string owner_id;
  int64_t folder_id = 0;
  std::string name;         // remote name
  std::string description, tags, password, local_time, metadata;
  int64_t replace_id = 0;   // the file named by the client (no versioning), else 0
  uint64_t size = 0;        // declared size
  std::string started;      // UTC time of doInitUpload
  bool resume_allowed = false;

  bool multi_stream = false;
  uint64_t part_size = 0, last_part_size = 0, total_parts = 0;
  int64_t parallel_streams = 0;

  bool direct = false;
  std::string direct_method, direct_path, direct_query;
  std::vector<std::pair<std::string, std::string>> direct_headers;
  bool direct_received = false;  // the storage host got the whole body

  std::vector<std::pair<uint64_t, uint64_t>> saved;  // merged [begin, end) ranges
  std::vector<int64_t> parts_done;                   // part numbers (from 1) received whole
  std::string file_name;                             // multipart file name last sent

  std::chrono::steady_clock::time_point touched;  // created, or last changed

  enum class State { Open, Completed, Failed } state = State::Open;
  std::string error;         // Failed: the server's reason
  int64_t file_id = 0;       // Completed: the stored item

  // Bytes saved without a gap from byte 0.
  uint64_t saved_prefix() const;
};

class UploadStore {
 public:
  explicit UploadStore(std::filesystem::path data_dir);

  void set_options(UploadOptions options);
  UploadOptions options() const;

  // Stores a new upload with a fresh code and an empty data file; returns the record.
  UploadRecord create(UploadRecord draft);
  std::optional<UploadRecord> find(const std::string& code) const;
  // The upload whose direct-upload path is path.
  std::optional<UploadRecord> find_direct(const std::string& path) const;
  std::vector<UploadRecord> all() const;
  // Changes a record under the store's lock; false when the code is unknown.
  bool modify(const std::string& code, const std::function<void(UploadRecord&)>& change);
  // Adds [begin, end) to the saved ranges.
  void add_saved(const std::string& code, uint64_t begin, uint64_t end);
  // Marks an upload as failed on the server's side: status answers then report
  // completed "y", completsuccess "n" and this text.
  bool fail(const std::string& code, const std::string& reason);

  // Drops what was abandoned (see above) as of now; returns how many uploads went.
  size_t sweep(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  std::filesystem::path data_path(const std::string& code) const;
  // True for a text that can be an upload code (and so a file name here).
  static bool valid_code(const std::string& code);

 private:
  std::filesystem::path dir_;
  mutable std::mutex mutex_;  // guards options_ and records_; no other lock is taken inside
  UploadOptions options_;
  std::map<std::string, UploadRecord> records_;
  std::chrono::steady_clock::time_point last_sweep_{};

  size_t sweep_locked(std::chrono::steady_clock::time_point now);
};

// Writes streamed bytes into an upload's data file from a start offset, in large
// blocks, and records them as saved when they reach the file (flush, destruction).
class UploadWriter {
 public:
  UploadWriter(UploadStore& store, std::string code, uint64_t offset, uint64_t limit);
  ~UploadWriter();
  UploadWriter(const UploadWriter&) = delete;
  UploadWriter& operator=(const UploadWriter&) = delete;

  bool ok() const { return fd_ >= 0 && !failed_; }
  // False when the file cannot be written or more than limit bytes come.
  bool write(const char* data, size_t size);
  bool flush();
  uint64_t written() const { return written_; }
  bool over_limit() const { return over_limit_; }

 private:
  UploadStore& store_;
  std::string code_;
  uint64_t offset_, limit_;
  int fd_ = -1;
  std::string buffer_;
  uint64_t written_ = 0;  // bytes taken (buffered or on disk)
  uint64_t flushed_ = 0;  // bytes on disk and recorded
  bool failed_ = false, over_limit_ = false;
};

}  // namespace testservice
