// What kind of file system holds a folder.
#pragma once

#include <string>

namespace platform::file_systems {

// Whether path (or, when it does not exist yet, its nearest existing parent) lies on a
// network file system (NFS, SMB/CIFS, AFS, Coda, NCP, 9P, Ceph, GlusterFS) or on a FUSE
// file system that reaches a remote store (sshfs, rclone, davfs, s3fs, gvfs, our own
// VelmoFS drives). False when it cannot be told.
bool is_network_folder(const std::string& path);

// The root folder of the file system that holds path (its nearest existing parent when
// it does not exist): the mount point from /proc/self/mountinfo; "/" when unknown.
std::string mount_point_of(const std::string& path);

// The mount that holds path (its nearest existing parent when it does not exist), from
// /proc/self/mountinfo: its folder, its type ("fuse.VelmoFS") and its source (a FUSE
// mount's fsname). point "/" and the rest empty when unknown.
struct MountInfo {
  std::string point;
  std::string type;
  std::string source;
};
MountInfo mount_info_of(const std::string& path);

}  // namespace platform::file_systems
