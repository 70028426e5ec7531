// The local file-storage service: a real HTTP/1.1 (or HTTPS) server on loopback that
// speaks the service's API as the client sees it.
//
// Tests start it in-process:
//   testservice::ServiceOptions options;
//   options.data_dir = dir;                      // a fresh folder of the test's own
//   testservice::TestService svc(options);
//   ASSERT_TRUE(svc.start());                   // ephemeral port, own threads
//   auto alice = svc.users().add_user("alice", "secret");
//   svc.files().create_file(alice.id, 0, "a.txt", "hello");
//   ... point the client at svc.address() ...
//   svc.faults().add_statuses("getFolderContents", {500, 500, 200});
//   svc.set_conditions({.rate_down = 64 << 20});  // per-connection cap, latency, ...
//   svc.set_fault_file(path);                     // faults set from another process
//   svc.log().entries_for("getFolderContents");
//   svc.records().groups.add_member(group_id, bob.id);  // groups, links, comments, ...
// Uploads (doInitUpload, the uploader at "/cgi-bin/uploader/uploader1.cgi" from the host's
// root, doCompleteUpload) keep their state in svc.uploads(); the direct upload goes to a
// second listener, the storage host (svc.storage_host()), started with the service.
// Every request is first held to the client's wire form (wire_rules.h); what breaks it is
// refused before any function or fault runs.
// Several instances run side by side in one process, each on its own port and folder.
// The tarvik-testservice executable runs the same class standalone.
//
// Starting a service makes the process ignore SIGPIPE (a dropped connection must not end
// the process when the server writes to it).
#pragma once

#include "testservice/fault_control.h"
#include "testservice/fault_script.h"
#include "testservice/file_store.h"
#include "testservice/folder_sync.h"
#include "testservice/function_table.h"
#include "testservice/online_tools.h"
#include "testservice/records/record_stores.h"
#include "testservice/request_log.h"
#include "testservice/upload_store.h"
#include "testservice/user_store.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace httplib {
class Server;
class ContentReader;
}  // namespace httplib

namespace testservice {

class StorageHost;
class WebDavFace;

struct ServiceOptions {
  std::filesystem::path data_dir;  // required; created when missing
  std::string host = "127.0.0.1";
  int port = 0;                    // 0: a free port
  std::string cert_file;           // both set: serve HTTPS (PEM files)
  std::string key_file;
  std::string base_path;           // the address's path, e.g. "/tarvik" ("" for none)
  int keep_alive_seconds = 2;      // idle time before a kept connection is closed
};

class TestService {
 public:
  explicit TestService(ServiceOptions options);
  ~TestService();  // stops
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  // Binds and serves on a thread of its own, and starts the storage host on another free
  // port of the same host. False (and *error) when the certificate cannot be loaded or
  // an address cannot be bound. Started again after stop(), it listens on the same port
  // (an outage that ends), with the same users and files.
  bool start(std::string* error = nullptr);
  // Stops serving; stalled requests are let go. Safe to call twice.
  void stop();

  bool secure() const { return !options_.cert_file.empty(); }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https) followed by the base path.
  std::string address() const;

  UserStore& users() { return *users_; }
  FileStore& files() { return *files_; }
  FaultScript& faults() { return faults_; }
  RequestLog& log() { return log_; }
  FunctionTable& functions() { return functions_; }
  RecordStores& records() { return records_; }
  UploadStore& uploads() { return *uploads_; }
  // The storage host's "host:port" as the direct-upload answer names it, and its scheme
  // ("https" when the service serves HTTPS, with the same certificate).
  std::string storage_host() const;
  std::string storage_scheme() const { return secure() ? "https" : "http"; }
  // The WebDAV face (webdav_face.h), started with the service: its address
  // ("http://host:port/webdav/"), which getApplianceInfo names as "velmodavendpoint".
  std::string webdav_address() const;
  // Whether getExtraOptionsInfo lists the "webdav" option for every user and
  // getApplianceInfo names the face (on at first; the face serves either way).
  void set_velmodav(bool on) { velmodav_ = on; }
  bool velmodav() const { return velmodav_; }
  const ServiceOptions& options() const { return options_; }
  // Where the content of file_id that is about to be replaced is kept: the next free
  // file of the data folder's versions/<id>/ (1, 2, ...). Recorded in records().versions.
  std::filesystem::path next_version_file(int64_t file_id) const;
  // Folders still synchronising and their refresh tokens (getFolderContents).
  FolderSync& folder_sync() { return folder_sync_; }
  // The online editors and viewers (getFileTypeTools, getFileViewEditUrl).
  OnlineTools& online_tools() { return online_tools_; }

  // How the network behaves for every request (rate caps, latency, random failures).
  // Also pauses and ends a pause (NetworkConditions::paused).
  void set_conditions(const NetworkConditions& conditions);
  NetworkConditions conditions() const;
  // A fault control file (fault_control.h) the service re-reads when it changes (before
  // each request, and every 100 ms while it serves): its conditions replace
  // set_conditions' and its rules come after those of faults(). Empty switches it off.
  void set_fault_file(const std::filesystem::path& file);
  // The rules the fault control file set.
  FaultScript& file_faults() { return file_faults_; }

  // Lets every request that stalls "until released" go on: those already logged too,
  // even when they have not reached their stall yet.
  void release_stalls();
  // How many releases there were; a request takes it before it is logged.
  uint64_t releases() const;
  // Waits out a scripted stall (max(): until a release after the one counted in
  // arrived_after, which a request takes before it is logged, so that a test that saw
  // it in the log and released it never leaves it stalled); false when the service
  // stops meanwhile.
  bool stall(std::chrono::milliseconds how_long, std::optional<uint64_t> arrived_after = std::nullopt);
  // Waits until a time; false when the service stops meanwhile.
  bool wait_until(std::chrono::steady_clock::time_point when);
  // Holds a request while the service is paused; false when it stops meanwhile.
  bool wait_while_paused();

  // For the listeners: takes the fault control file's settings when it changed.
  void take_fault_file();
  // For the listeners: the scripted fault of a request (faults() first, then the file's
  // rules).
  std::optional<Fault> next_fault(const std::string& function, const std::string& path,
                                  const std::string& method);
  // For the listeners: this request's latency and whether it fails at random.
  struct Draw {
    std::chrono::milliseconds latency{0};
    bool fail = false;
  };
  Draw draw();

  // The "X-Range-Optimal" value GetFile answers carry; "" sends no such header.
  void set_range_optimal(const std::string& value);
  std::string range_optimal() const;
  // Whether getApplianceInfo offers the browser sign-in.
  void set_browser_sign_in(bool on) { browser_sign_in_ = on; }
  bool browser_sign_in() const { return browser_sign_in_; }
  // Moves that touch more items than this (the moved items and everything below them)
  // are answered as queued background tasks ("addedtobackground" y); they still take
  // effect at once. Unlimited at first.
  void set_move_task_limit(size_t items) { move_task_limit_ = items; }
  size_t move_task_limit() const { return move_task_limit_; }

 private:
  // reader: set for methods that carry a body, which is read here or by a streaming path.
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);

  ServiceOptions options_;
  std::unique_ptr<UserStore> users_;
  std::unique_ptr<FileStore> files_;
  FaultScript faults_;
  RequestLog log_;
  FunctionTable functions_;
  RecordStores records_;
  std::unique_ptr<UploadStore> uploads_;
  std::unique_ptr<StorageHost> storage_;
  std::unique_ptr<WebDavFace> webdav_;
  std::atomic<bool> velmodav_{true};
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<int> port_{0};
  std::atomic<bool> browser_sign_in_{false};
  FolderSync folder_sync_;
  OnlineTools online_tools_;
  std::atomic<size_t> move_task_limit_{SIZE_MAX};

  mutable std::mutex mutex_;  // guards the fields below; never held while serving
  std::condition_variable stall_changed_;
  uint64_t release_generation_ = 0;
  bool stopping_ = false;
  std::string range_optimal_ = "1";
  NetworkConditions conditions_;
  std::mt19937_64 random_{1};

  std::mutex control_mutex_;  // guards fault_control_; taken before mutex_, never inside it
  std::optional<FaultControl> fault_control_;
  FaultScript file_faults_;
  std::optional<uint64_t> file_release_;
  // Looks at the fault control file a few times a second, so that a release reaches
  // requests that are held while no new request comes.
  std::thread watcher_;
};

}  // namespace testservice
