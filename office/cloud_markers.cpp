/*
 * Reads the markers that identify files of the mounted drive and its helper folders: the drive
 * letter from the mount's source field, a named atom in the platform atom table, and numeric
 * extended attributes on files. The path helpers split and compare plain strings without touching
 * the file system. Attributes come from the drive's own extended attribute when present, else from
 * the file's mode bits.
 */
#include "office/cloud_markers.h"

#include "platform/atoms.h"
#include "platform/file_systems.h"
#include "platform/folders.h"

#include <charconv>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace cloud_markers {
namespace {

constexpr const char* kIndexXattr = "user.velmo.fileindex";
constexpr const char* kAttributesXattr = "user.velmo.attributes";

// The value must fit the 32-byte buffer and consist only of decimal digits: "42" gives 42, while
// "42x", an empty value, a missing attribute or a longer value give nullopt.
std::optional<std::uint64_t> ReadNumberXattr(const std::string& File, const char* Name) {
  char value[32];
  const ssize_t n = ::getxattr(File.c_str(), Name, value, sizeof value);
  if (n <= 0) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(value, value + n, number);
  if (ec != std::errc() || end != value + n) return std::nullopt;
  return number;
}

}  // namespace

std::string ExtractFileDir(const std::string& File) {
  auto cut = File.rfind('/');
  // "/a/b.docx" gives "/a", "/b.docx" gives "/", and a bare "b.docx" gives "".
  if (cut == std::string::npos) return {};
  if (cut == 0) return "/";
  return File.substr(0, cut);
}

std::string ExtractFileName(const std::string& File) {
  const auto cut = File.rfind('/');
  return cut == std::string::npos ? File : File.substr(cut + 1);
}

bool IsBelowFolder(const std::string& Folder, const std::string& Root) {
  if (Root.empty() || Folder.size() < Root.size() || Folder.compare(0, Root.size(), Root) != 0) return false;
  // With Root "/h/C", "/h/C/x" passes because the next character is '/', while "/h/C2" fails; a
  // Root ending in '/', such as "/", accepts any folder that starts with it.
  return Folder.size() == Root.size() || Root.back() == '/' || Folder[Root.size()] == '/';
}

std::string DriveOfFile(const std::string& File, std::string* MountFolder) {
  // Relative paths are rejected before the mount table is consulted.
  if (File.empty() || File[0] != '/') return {};
  const auto mount = platform::file_systems::mount_info_of(File);
  if (mount.type != "fuse.VelmoFS") return {};
  // The drive's fsname: "S:;Velmo;<share>".
  const std::string& source = mount.source;
  // The letter must be followed by ':' and ';'; only the letter and colon are returned, such as
  // "S:", and MountFolder is written only on success.
  if (source.size() < 3 || source[1] != ':' || source[2] != ';') return {};
  const char letter = source[0];
  if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return {};
  if (MountFolder) *MountFolder = mount.point;
  return source.substr(0, 2);
}

bool HasDriveAtom(const std::string& File, std::string* MountFolder) {
  std::string folder;
  const std::string drive = DriveOfFile(File, &folder);
  // The atom is named after the drive, such as "S:=VelmoDrive"; find returning 0 means no such
  // atom.
  if (drive.empty() || platform::atoms::find(drive + "=VelmoDrive") == 0) return false;
  if (MountFolder) *MountFolder = folder;
  return true;
}

std::uint64_t GetFileIndex(const std::string& File) { return ReadNumberXattr(File, kIndexXattr).value_or(0); }

std::optional<std::uint32_t> GetFileAttributes(const std::string& File) {
  // The drive's own attribute word takes precedence; only files without it fall back to stat.
  if (const auto word = ReadNumberXattr(File, kAttributesXattr)) return static_cast<std::uint32_t>(*word);
  struct stat st {};
  if (::stat(File.c_str(), &st) != 0) return std::nullopt;
  // Read-only only when no write bit is set for anyone: mode 0444 gives FILE_ATTRIBUTE_READONLY,
  // while 0644 gives 0.
  return (st.st_mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : 0u;
}

std::string CacheRoot() { return platform::folders::home() + "/Velmo Cache"; }

std::string EditRoot() { return platform::folders::temp_dir() + "/Velmo Edit"; }

}  // namespace cloud_markers
