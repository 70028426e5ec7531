/*
 * Keeps the list of watched files in a record file, one record of seven fields per file. Save
 * writes the fields in the order Load reads them back by index, and the stamp is kept as one field
 * of five space-separated numbers.
 */
#include "edit/edit_watched_files.h"

#include "edit/edit_record_file.h"

#include <charconv>

namespace {

// A missing stamp is written as an empty field, which stamp_of turns back into no stamp.
std::string stamp_text(const std::optional<TEditedFileState>& Stamp) {
  if (!Stamp) return {};
  return std::to_string(Stamp->device) + " " + std::to_string(Stamp->inode) + " " + std::to_string(Stamp->size) +
         " " + std::to_string(Stamp->modified_ns) + " " + std::to_string(Stamp->changed_ns);
}

template <typename T>
bool read_number(const std::string& Text, size_t& At, T& Value) {
  while (At < Text.size() && Text[At] == ' ') ++At;
  // from_chars reads neither spaces nor a plus sign, so the spaces are skipped by hand; a field
  // with no number fails the parse.
  const auto [end, ec] = std::from_chars(Text.data() + At, Text.data() + Text.size(), Value);
  if (ec != std::errc()) return false;
  At = static_cast<size_t>(end - Text.data());
  return true;
}

std::optional<TEditedFileState> stamp_of(const std::string& Text) {
  TEditedFileState s;
  size_t at = 0;
  // All five numbers must parse and use up the whole text: "1 2 3 4" or "1 2 3 4 5 x" give no
  // stamp.
  if (!read_number(Text, at, s.device) || !read_number(Text, at, s.inode) || !read_number(Text, at, s.size) ||
      !read_number(Text, at, s.modified_ns) || !read_number(Text, at, s.changed_ns) || at != Text.size())
    return std::nullopt;
  return s;
}

}  // namespace

std::string ServerVersionOf(const std::string& LastWriteTime, const std::string& Size) {
  return LastWriteTime + " " + Size;
}

std::vector<TWatchedFile> TWatchedFiles::Load() const {
  std::vector<TWatchedFile> files;
  for (const auto& f : ReadRecordFile(FFileName)) {
    // Fields past the seventh are ignored.
    if (f.size() < 7 || f[0].empty()) continue;  // a line cut short: nothing to go on
    files.push_back({f[0], f[1], f[2], f[3], f[4], stamp_of(f[5]), f[6]});
  }
  return files;
}

bool TWatchedFiles::Save(const std::vector<TWatchedFile>& Files) const {
  std::vector<TRecordFields> records;
  for (const auto& w : Files)
    records.push_back({w.LocalFile, w.CloudFile, w.CloudFileId, w.Server, w.UserName, stamp_text(w.Stamp), w.ServerVersion});
  return WriteRecordFile(FFileName, records);
}
