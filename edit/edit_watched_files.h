// The files being edited outlive the program: each one watched is recorded with its cloud
// id and path, the account it came from, what its content was when it was last downloaded
// or handed to an upload, and what the server held then. At the next start the watch goes
// on from there, so that a save made just before a kill or a crash is still found, and an
// upload can tell whether someone else changed the server's file meanwhile.
//
// One record per file in a record file (edit_record_file.h), kept beside the working
// folder.
#pragma once

#include "edit/edit_files.h"

#include <optional>
#include <string>
#include <vector>

struct TWatchedFile {
  std::string LocalFile;    // the document in the working folder
  std::string CloudFile;    // its cloud path ("Docs/a.txt")
  std::string CloudFileId;
  std::string Server;       // the account it came from
  std::string UserName;
  // The local file's content at its last download or hand-over to an upload; a save is a
  // content other than this.
  std::optional<TEditedFileState> Stamp;
  // The server's file at the last download or upload (ServerVersionOf); empty when not
  // known.
  std::string ServerVersion;
  bool operator==(const TWatchedFile&) const = default;
};

// What tells one version of the server's file from another: its time and size.
std::string ServerVersionOf(const std::string& LastWriteTime, const std::string& Size);

class TWatchedFiles {
 public:
  explicit TWatchedFiles(std::string FileName) : FFileName(std::move(FileName)) {}

  const std::string& FileName() const { return FFileName; }
  // The files recorded, in their order; empty when the file is missing or unreadable.
  std::vector<TWatchedFile> Load() const;
  // Replaces the record with Files; false when it could not be written.
  bool Save(const std::vector<TWatchedFile>& Files) const;

 private:
  std::string FFileName;
};
