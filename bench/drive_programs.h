// Velmo.Drive and Velmo.Drive.Uploader as a user runs them, for the soak and the
// benchmarks: a home of their own for settings, caches and program messages, the account
// and the drive's settings, copies of both programs in a folder of their own, and the
// real processes started, killed and ended.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

// Points HOME, the XDG folders and the machine folder below Root (each made, mode 0700),
// and Qt at the offscreen platform, and drops the proxy variables: the programs started
// from here on, and this process, use only these and reach the loopback service directly.
void PrivateEnvironment(const std::string& Root);

// The run's folder: Dir, or a new one under /tmp named Prefix-XXXXXX when Dir is empty;
// emptied, made (mode 0711) and given a private environment (PrivateEnvironment). Its
// absolute path, or "" when it cannot be made.
std::string PrepareRunFolder(const std::string& Dir, const std::string& Prefix);

// Whether Folder is a mount point of this process's mount namespace.
bool IsMountPoint(const std::string& Folder);

// A file's whole content ("" when it cannot be read).
std::string ReadAll(const std::string& Path);
// Replaces Path by a new file holding Text (written beside it, then renamed over it), as
// the service's fault control wants its file replaced.
void WriteFileAtomically(const std::string& Path, const std::string& Text);
// A descriptor of the mounted drive's folder Mount, or -1 while no FUSE file system is
// mounted there (the path then names the empty folder below the mount).
int OpenMountedDrive(const std::string& Mount);
// Whether Fd still reaches a mounted FUSE file system (a killed drive leaves it dead).
bool IsLiveDrive(int Fd);

// The time of day as the programs' logs write it ("07:08:41.911"), to find a line of a
// run's own output in them.
std::string WallClockText();

// Stores the account (a direct connection to Address) and the settings of one drive,
// letter S: below MountRoot, showing the service's folder DriveFolder; the upload
// program keeps its window hidden. Call after InitializeTarvikAPI.
void StoreDriveSettings(const std::string& Address, const std::string& User, const std::string& Password,
                        const std::string& MountRoot, const std::string& DriveFolder);

// The drive's mounting code in a process of its own (the drive_mount_helper test program,
// at Helper), driven over its standard input and output, with a home of its own (Home,
// through PrivateEnvironment); ended at destruction.
class TMountHelper {
 public:
  TMountHelper() = default;
  TMountHelper(const TMountHelper&) = delete;
  TMountHelper& operator=(const TMountHelper&) = delete;
  ~TMountHelper();

  // Starts the helper with Arguments; its first line ("drive <folder>" once mounted).
  std::string Start(const std::string& Helper, const std::string& Home, const std::vector<std::string>& Arguments);
  // The helper's next line ("" after a minute of silence or at its end).
  std::string Line();
  // The helper's peak resident memory.
  double PeakRssMib() const;
  // Asks the helper to unmount and end, and waits for it.
  void Stop();

 private:
  pid_t FPid = -1;
  int FIn = -1, FOut = -1;
};

class TPrograms {
 public:
  // Copies the two programs into Folder (made when missing); the drive's folder is
  // Mount, where it mounts S:.
  TPrograms(std::string Folder, std::string Mount, const std::string& DriveProgram, const std::string& Uploader);

  const std::string& Mount() const { return FMount; }

  // Starts the drive ("/tray") and waits until its folder is mounted (at most 90 s).
  bool StartDrive();
  void KillDrive();
  // The running upload programs started from this folder.
  std::vector<pid_t> Uploaders() const;
  void KillUploader();
  // Starts the upload program ("/tray"); with Wait, until its window answers (at most
  // 60 s; false when it did not).
  bool StartUploader(bool Wait = false);
  // Whether the upload program's window answers, within Seconds.
  bool UploaderReady(int Seconds) const;
  // Ends the drive and the upload programs in order (a kill after a grace time).
  void EndAll();

 private:
  std::string FFolder, FMount;
  pid_t FDrive = 0;
};

}  // namespace bench
