/*
 * Reads and writes tab-separated record files. Fields are escaped so that a value can hold tabs
 * and line breaks without splitting a record. Writing builds the whole text in memory, writes it
 * to a ".new" file beside the target, flushes it and renames it over the target.
 */
#include "edit/edit_record_file.h"

#include <fcntl.h>
#include <unistd.h>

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
    // A "%" with fewer than two characters after it, or followed by any other code, is kept as it
    // stands, so "%41" reads back as "%41".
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

TRecordFields fields_of(const std::string& line) {
  TRecordFields fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(unescape(field));
  // getline yields nothing for the empty field after a final tab, so one is added here; "a\t"
  // gives the two fields "a" and "".
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

}  // namespace

std::vector<TRecordFields> ReadRecordFile(const std::string& FileName) {
  std::vector<TRecordFields> records;
  std::ifstream in(FileName, std::ios::binary);
  for (std::string line; std::getline(in, line);) records.push_back(fields_of(line));
  return records;
}

bool WriteRecordFile(const std::string& FileName, const std::vector<TRecordFields>& Records) {
  std::error_code ec;
  fs::create_directories(fs::path(FileName).parent_path(), ec);
  if (Records.empty()) {
    fs::remove(FileName, ec);
    return !ec;
  }
  std::string text;
  for (const auto& record : Records) {
    for (size_t i = 0; i < record.size(); ++i) text += (i ? "\t" : "") + escape(record[i]);
    text += "\n";
  }
  const std::string temp = FileName + ".new";
  // Mode 0600 makes the new file readable only by its owner, and O_TRUNC clears any ".new" file
  // left behind by an earlier failed write.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), FileName.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}
