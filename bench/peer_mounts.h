// The mounts bench_peer reads through: Velmo's drive (drive_mount_helper, a process of
// its own signed in to the service's API), rclone's mount of the service's WebDAV face
// with its full file cache, and davfs2 on the same face. Each shows the account's root
// at folder() while it is mounted. The peers are run as their packages install them,
// with only the settings a user of them would set.
#pragma once

#include <memory>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace peerbench {

struct Account {
  std::string api_address;     // the service's API ("http://127.0.0.1:PORT")
  std::string webdav_address;  // its WebDAV face ("http://127.0.0.1:PORT/webdav/")
  std::string user;
  std::string password;
};

class Mount {
 public:
  virtual ~Mount() = default;
  virtual const char* name() const = 0;
  // Mounts below work_dir; false and *error when the mount did not answer.
  virtual bool Start(std::string* error) = 0;
  // Unmounts and waits until the mounting process has ended. Safe to call twice.
  virtual void Stop() = 0;
  const std::string& folder() const { return folder_; }
  // The process that serves the mount (for its memory); -1 when unknown.
  virtual pid_t server_pid() const = 0;
  // Further processes the mount runs on (the drive's upload program), counted with it:
  // only those its own server started, never processes found by name or path.
  virtual std::vector<pid_t> helper_pids() const { return {}; }

 protected:
  std::string folder_;
};

// drive_logging: the drive writes its own log under work_dir's home (for diagnosis).
// uploader: the upload program, started with the mount; the drive hands it changed files.
std::unique_ptr<Mount> MakeVelmoMount(const Account& account, const std::string& helper,
                                      const std::string& work_dir, bool drive_logging, const std::string& uploader);
// --vfs-cache-mode full --attr-timeout 10s; the cache and an empty configuration under
// work_dir.
std::unique_ptr<Mount> MakeRcloneMount(const Account& account, const std::string& rclone,
                                       const std::string& work_dir);
// The project's davfs2 settings (no locks, buf_size 64), the cache under work_dir and
// large enough to keep a file of cache_mib.
std::unique_ptr<Mount> MakeDavfs2Mount(const Account& account, const std::string& mount_davfs,
                                       const std::string& work_dir, int cache_mib);

// Spawn attributes that give a child the default action of SIGPIPE, which this process
// ignores (a mount that died must not end it when it is told to quit).
class SpawnAttributes {
 public:
  SpawnAttributes();
  ~SpawnAttributes();
  // The child leads a process group of its own, which the programs it starts inherit.
  void NewProcessGroup();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The program's path in PATH or one of extra_dirs; "" when it is not there.
std::string FindProgram(const std::string& name, const std::vector<std::string>& extra_dirs = {});
// Whether path is the top of a mount (listed in /proc/self/mountinfo).
bool IsMountPoint(const std::string& path);
// Detaches every mount at or below folder: those an earlier run left behind when it was
// killed, so that its folder can be removed.
void DetachMountsUnder(const std::string& folder);

}  // namespace peerbench
