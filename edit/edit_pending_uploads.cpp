#include "edit/edit_pending_uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '%': out += "%25"; break;
      case '\t': out += "%09"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string code = text.substr(i + 1, 2);
      if (code == "25") out += '%';
      else if (code == "09") out += '\t';
      else if (code == "0D") out += '\r';
      else if (code == "0A") out += '\n';
      else {
        out += text[i];
        continue;
      }
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(unescape(field));
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

}  // namespace

std::vector<TPendingUpload> TPendingUploads::Load() const {
  std::vector<TPendingUpload> uploads;
  std::ifstream in(FFileName, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    const auto f = fields_of(line);
    if (f.size() < 6 || f[2].empty()) continue;  // a line cut short: nothing to go on
    uploads.push_back({f[0], f[1], f[2], f[3], f[4], f[5] == "cancelled"});
  }
  return uploads;
}

bool TPendingUploads::Save(const std::vector<TPendingUpload>& Uploads) const {
  std::error_code ec;
  fs::create_directories(fs::path(FFileName).parent_path(), ec);
  if (Uploads.empty()) {
    fs::remove(FFileName, ec);
    return !ec;
  }
  std::string text;
  for (const auto& u : Uploads)
    text += escape(u.LocalFile) + "\t" + escape(u.CloudFile) + "\t" + escape(u.Snapshot) + "\t" +
            escape(u.Server) + "\t" + escape(u.UserName) + "\t" + (u.Cancelled ? "cancelled" : "waiting") + "\n";
  // Written in full and flushed before it replaces the record: a crash leaves the old or
  // the new one, never half of either.
  const std::string temp = FFileName + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), FFileName.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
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
