/*
 * Keeps the pending-upload list in a record file, one six-field record per save, and rewrites the
 * whole file on every change. Add, Remove and MarkCancelled each load the full list, change it in
 * memory and save it back, so each call sees what earlier calls wrote. The snapshot path is the
 * key that identifies a record.
 */
#include "edit/edit_pending_uploads.h"

#include "edit/edit_record_file.h"

#include <algorithm>

std::vector<TPendingUpload> TPendingUploads::Load() const {
  std::vector<TPendingUpload> uploads;
  for (const auto& f : ReadRecordFile(FFileName)) {
    // Field 2 is the snapshot, the key every other method matches on, so a record without one is
    // dropped.
    if (f.size() < 6 || f[2].empty()) continue;  // a line cut short: nothing to go on
    uploads.push_back({f[0], f[1], f[2], f[3], f[4], f[5] == "cancelled"});
  }
  return uploads;
}

bool TPendingUploads::Save(const std::vector<TPendingUpload>& Uploads) const {
  std::vector<TRecordFields> records;
  for (const auto& u : Uploads)
    records.push_back({u.LocalFile, u.CloudFile, u.Snapshot, u.Server, u.UserName, u.Cancelled ? "cancelled" : "waiting"});
  return WriteRecordFile(FFileName, records);
}

bool TPendingUploads::Add(const TPendingUpload& Upload) {
  auto uploads = Load();
  std::erase_if(uploads, [&](const TPendingUpload& u) { return u.Snapshot == Upload.Snapshot; });
  uploads.push_back(Upload);
  return Save(uploads);
}

bool TPendingUploads::Remove(const std::string& Snapshot) {
  auto uploads = Load();
  const auto removed = std::erase_if(uploads, [&](const TPendingUpload& u) { return u.Snapshot == Snapshot; });
  // When nothing matched, the file is left untouched and the call counts as a success.
  return removed == 0 || Save(uploads);
}

bool TPendingUploads::MarkCancelled(const std::string& Snapshot) {
  auto uploads = Load();
  bool found = false;
  for (auto& u : uploads)
    if (u.Snapshot == Snapshot) found = u.Cancelled = true;
  return !found || Save(uploads);
}

bool TPendingUploads::Needs(const std::string& Path) const {
  const auto uploads = Load();
  return std::any_of(uploads.begin(), uploads.end(), [&](const TPendingUpload& u) { return u.Snapshot == Path; });
}
