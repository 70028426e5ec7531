// The record of saves that have not reached the server yet. Each upload window enters its
// snapshot here before it uploads anything and takes it out once the server has it, so
// that a save survives the end of the program (menu Exit, the end of the session, a
// kill): the next start uploads what is still waiting. A snapshot named here is never
// removed by the working folder's clean-up, unless the user stopped its upload: then it
// goes, with its record, by the same age rule as the other files.
//
// One record per save in a record file (edit_record_file.h).
#pragma once

#include <string>
#include <vector>

struct TPendingUpload {
  std::string LocalFile;  // the watched document
  std::string CloudFile;  // its cloud path below the working folder ("Docs/a.txt")
  std::string Snapshot;   // the copy that goes up (the document itself when no copy could be made)
  std::string Server;     // the account the document came from
  std::string UserName;
  // The user closed its window: kept (for the clean-up's age) but not uploaded at the next
  // start.
  bool Cancelled = false;
  bool operator==(const TPendingUpload&) const = default;
};

class TPendingUploads {
 public:
  explicit TPendingUploads(std::string FileName) : FFileName(std::move(FileName)) {}

  const std::string& FileName() const { return FFileName; }
  // The saves recorded, oldest first; empty when the file is missing or unreadable.
  std::vector<TPendingUpload> Load() const;
  // Records a save (replacing one with the same snapshot); false when it could not be
  // written.
  bool Add(const TPendingUpload& Upload);
  // The save of Snapshot reached the server.
  bool Remove(const std::string& Snapshot);
  bool MarkCancelled(const std::string& Snapshot);
  // Whether Path is a snapshot (or document) that a recorded save still needs.
  bool Needs(const std::string& Path) const;

 private:
  bool Save(const std::vector<TPendingUpload>& Uploads) const;

  std::string FFileName;
};
