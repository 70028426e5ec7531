// The markers the drive program and the other programs leave for the add-ins, read on
// Linux: the drive atom of a mounted drive ("X:=VelmoDrive" in the atom table, the letter
// from the mount's fsname), a file's index (its remote id) and attribute word from the
// drive's extended attributes, the user's "Velmo Cache" folder and the edit handler's
// working folder "Velmo Edit".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cloud_markers {

inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr std::uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;

// The folder of File without a trailing separator ("" for a bare name), and its name.
std::string ExtractFileDir(const std::string& File);
std::string ExtractFileName(const std::string& File);

// Whether Folder is Root or lies below it, comparing whole path components with letter
// case ("/home/a/Velmo Cache2" is not below "/home/a/Velmo Cache").
bool IsBelowFolder(const std::string& Folder, const std::string& Root);

// The drive ("S:") of the suite's mounted drive that holds File, and the drive's mount
// folder; empty when File lies on no such drive.
std::string DriveOfFile(const std::string& File, std::string* MountFolder = nullptr);
// Whether File lies on a drive whose atom "X:=VelmoDrive" is held by a running program.
bool HasDriveAtom(const std::string& File, std::string* MountFolder = nullptr);

// The file index of File (the drive reports a file's remote id as its index); 0 when
// it cannot be read or the file is no file of a drive.
std::uint64_t GetFileIndex(const std::string& File);
// The attribute word of File: the drive's own for a file of a drive, else read-only
// exactly when nobody may write it; nullopt when the file cannot be looked at.
std::optional<std::uint32_t> GetFileAttributes(const std::string& File);

// The user's "Velmo Cache" folder ($HOME/Velmo Cache) and the edit handler's working
// folder (the private temporary folder's "Velmo Edit").
std::string CacheRoot();
std::string EditRoot();

}  // namespace cloud_markers
