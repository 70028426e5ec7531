// Names that come from the server become local paths only through these checks: one path
// component, not empty, not "." or "..", no "/", "\" or NUL, at most 255 bytes; the path
// made of a folder and such a name stays in that folder.
#pragma once

#include <optional>
#include <string>

inline constexpr std::size_t kMaxLocalNameBytes = 255;

bool IsSafeLocalName(const std::string& Name);
// Folder (with or without a trailing "/") followed by Name; nullopt when Name is no safe
// name or Folder is empty.
std::optional<std::string> LocalPathUnder(const std::string& Folder, const std::string& Name);
// Whether Path lies inside Folder (both made absolute and normal, links of Folder itself
// resolved; Path's last component is not followed). Folder itself does not count.
bool IsInsideFolder(const std::string& Path, const std::string& Folder);
