/*
 * Finds the mount that holds a path by cutting the path back to its nearest existing folder,
 * resolving it, and taking the longest /proc/self/mountinfo mount point that equals it or is its
 * ancestor. is_network_folder first asks statfs for the file system's magic type. When statfs
 * fails or the magic is not listed, it matches the mount's type name, which also tells FUSE file
 * systems apart.
 */
#include "file_systems.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/vfs.h>

namespace fs = std::filesystem;

namespace platform::file_systems {
namespace {

using MountEntry = MountInfo;

// mountinfo escapes blanks, tabs, newlines and backslashes as octal.
std::string unescape_octal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Decodes a backslash followed by octal digits, for example "a\040b" gives "a b". Anything
    // else is copied as it is.
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string existing_part(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return "/";
  // Walks up until a part exists. The root is its own parent, which ends the loop there. A failed
  // absolute() gives "/".
  while (!p.empty() && !fs::exists(p, ec)) {
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  // Resolving links lets the path compare with the resolved mount points.
  auto canonical = fs::weakly_canonical(p, ec);
  return ec ? p.string() : canonical.string();
}

MountEntry mount_of(const std::string& path) {
  const std::string target = existing_part(path);
  // Stays at "/" with empty type and source when no line covers the target.
  MountEntry best{"/", "", ""};
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  size_t best_len = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, word;
    // Fields are mount id, parent id, device, root, mount point and options, then optional fields
    // up to "-", then type and source.
    fields >> id >> parent >> dev >> root >> point;
    while (fields >> word && word != "-") {}
    std::string type, source;
    fields >> type >> source;
    point = unescape_octal(point);
    // The match must end at a "/" boundary: "/mnt/data" covers "/mnt/data/x" but not
    // "/mnt/database".
    const bool covers = target == point ||
                        (target.rfind(point, 0) == 0 &&
                         (point == "/" || (target.size() > point.size() && target[point.size()] == '/')));
    // The longest point wins, so "/home" beats "/" for "/home/a". With >=, a later line with the
    // same point replaces an earlier one.
    if (covers && point.size() >= best_len) {
      best = {point, type, unescape_octal(source)};
      best_len = point.size();
    }
  }
  return best;
}

}  // namespace

bool is_network_folder(const std::string& path) {
  struct statfs st {};
  const std::string existing = existing_part(path);
  if (::statfs(existing.c_str(), &st) == 0) {
    switch (static_cast<unsigned long>(st.f_type)) {
      case 0x6969:      // NFS
      case 0x517B:      // SMB
      case 0xFF534D42:  // CIFS
      case 0xFE534D42:  // SMB2
      case 0x73757245:  // Coda
      case 0x5346414F:  // AFS
      case 0x564C:      // NCP
      case 0x01021997:  // 9P
      case 0x00C36400:  // Ceph
        return true;
      default: break;
    }
  }
  // The fallback is reached when statfs failed or its type is not in the list above.
  const std::string type = mount_of(path).type;
  for (const char* remote : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "coda", "afs", "9p",
                             "ceph", "glusterfs", "fuse.glusterfs", "fuse.sshfs", "fuse.rclone",
                             "fuse.davfs", "davfs", "fuse.s3fs", "fuse.gvfsd-fuse", "fuse.VelmoFS"})
    if (type == remote) return true;
  return false;
}

std::string mount_point_of(const std::string& path) { return mount_of(path).point; }

MountInfo mount_info_of(const std::string& path) { return mount_of(path); }

}  // namespace platform::file_systems
