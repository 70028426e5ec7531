/*
 * Turns names from the server into local paths and checks that those paths stay in their folder.
 * IsSafeLocalName gates LocalPathUnder, and IsInsideFolder checks the path afterwards.
 */
#include "dialog/local_names.h"

#include <filesystem>

namespace fs = std::filesystem;

bool IsSafeLocalName(const std::string& Name) {
  if (Name.empty() || Name == "." || Name == ".." || Name.size() > kMaxLocalNameBytes) return false;
  // The explicit length of 3 keeps the NUL in the search set. A plain literal would end the set
  // before the NUL.
  return Name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::optional<std::string> LocalPathUnder(const std::string& Folder, const std::string& Name) {
  if (Folder.empty() || !IsSafeLocalName(Name)) return std::nullopt;
  return Folder.back() == '/' ? Folder + Name : Folder + "/" + Name;
}

bool IsInsideFolder(const std::string& Path, const std::string& Folder) {
  if (Path.empty() || Folder.empty()) return false;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::absolute(Folder, ec), ec);
  if (ec) return false;
  const fs::path absolute = fs::absolute(Path, ec).lexically_normal();
  if (ec || !absolute.has_filename()) return false;
  // The file's own name is not followed: a link inside the folder is still inside it.
  const fs::path parent = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) return false;
  // Example: folder /data with path /data/sub/../x.txt gives rel "x.txt", which passes. The path
  // /data/../etc/x gives "../etc/x", whose first component is "..", so it fails.
  const fs::path rel = (parent / absolute.filename()).lexically_relative(folder);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}
