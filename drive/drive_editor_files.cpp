/*
 * Pure string tests on file names, with no file system access. IsLockFileName judges a name alone,
 * while PairLockFile, and IsEditorLockFileOf through it, judge a lock name against one document
 * name. IsSafeSaveAsideName combines IsTemporaryName with IsSafeSavingEditor's check of the
 * program. The office forms compare with SameCloudName, but the Linux forms compare byte for byte.
 */
#include "drive/drive_editor_files.h"

#include "drive/cloud_file.h"

#include <algorithm>
#include <array>

namespace {

struct TAffix {
  std::string_view Prefix;
  std::string_view Suffix;
};

// Lock files as prefix and suffix around the document's name (case counts).
constexpr std::array<TAffix, 5> kLinuxLockForms = {{
    {".", ".swp"},       // vim
    {".", ".swo"},       // vim, second swap file
    {".", ".swn"},       // vim, third swap file
    {".", ".kate-swp"},  // Kate
    {".#", ""},          // Emacs (a lock link beside the file)
}};

bool StartsWith(std::string_view Text, std::string_view Prefix) {
  return Text.size() >= Prefix.size() && Text.substr(0, Prefix.size()) == Prefix;
}

bool EndsWith(std::string_view Text, std::string_view Suffix) {
  return Text.size() >= Suffix.size() && Text.substr(Text.size() - Suffix.size()) == Suffix;
}

// Unlike EndsWith, the suffix is compared by SameCloudName's rule.
bool EndsWithNoCase(std::string_view Text, std::string_view Suffix) {
  return Text.size() >= Suffix.size() && SameCloudName(Text.substr(Text.size() - Suffix.size()), Suffix);
}

}  // namespace

bool IsLockFileName(std::string_view Name) {
  if (StartsWith(Name, "~$") || StartsWith(Name, ".~") || EndsWithNoCase(Name, ".dwl")) return true;
  return std::any_of(kLinuxLockForms.begin(), kLinuxLockForms.end(), [&](const TAffix& form) {
    // At least one character of the document's name must sit between prefix and suffix: ".swp"
    // alone is no vim lock, ".a.swp" is.
    return Name.size() > form.Prefix.size() + form.Suffix.size() && StartsWith(Name, form.Prefix) &&
           EndsWith(Name, form.Suffix);
  });
}

bool IsDwlLockOf(std::string_view Name, std::string_view LockName) {
  const auto dot = Name.find_last_of('.');
  // Without a dot the whole name is the stem: "plan.dwg" gives "plan.dwl"; ".profile" has an empty
  // stem and pairs with nothing.
  const std::string_view stem = dot == std::string_view::npos ? Name : Name.substr(0, dot);
  return !stem.empty() && SameCloudName(std::string(stem) + ".dwl", LockName);
}

bool IsEditorLockFileOf(std::string_view Name, std::string_view LockName) {
  return PairLockFile(Name, LockName) != TLockPairing::None;
}

TLockPairing PairLockFile(std::string_view Name, std::string_view LockName) {
  const std::string n(Name);
  // The second form drops the document's first character: "report.docx" pairs with "~$eport.docx".
  const bool exact =
      SameCloudName("~$" + n, LockName) || (!n.empty() && SameCloudName("~$" + n.substr(1), LockName)) ||
      SameCloudName(".~lock." + n + "#", LockName) ||
      (EndsWith(n, ".dwg") && SameCloudName(n.substr(0, n.size() - 4) + ".dwl", LockName)) ||
      std::any_of(kLinuxLockForms.begin(), kLinuxLockForms.end(), [&](const TAffix& form) {
        // For "report.txt", ".report.txt.swp" has length 1 + 10 + 4 = 15, and its middle must
        // match the name exactly.
        return LockName.size() == form.Prefix.size() + Name.size() + form.Suffix.size() &&
               StartsWith(LockName, form.Prefix) && EndsWith(LockName, form.Suffix) &&
               LockName.substr(form.Prefix.size(), Name.size()) == Name;
      });
  if (exact) return TLockPairing::Exact;
  // No exact form matched: whatever IsLockFileOf accepts counts as Loose.
  return IsLockFileOf(Name, LockName) ? TLockPairing::Loose : TLockPairing::None;
}

bool IsTemporaryName(std::string_view Name) {
  auto dot = Name.find_last_of('.');
  if (dot != std::string_view::npos && SameCloudName(Name.substr(dot), ".tmp")) return true;
  // A name that is just "~" is not taken.
  if (Name.size() > 1 && EndsWith(Name, "~")) return true;                   // vim, Kate, gedit backups
  if (StartsWith(Name, ".goutputstream-")) return true;                     // gedit
  // "#" and "##" are not taken; "#a#" is.
  if (Name.size() > 2 && StartsWith(Name, "#") && EndsWith(Name, "#")) return true;  // Emacs auto-save
  return false;
}

bool IsSafeSaveAsideName(std::string_view NewName, std::string_view ProcessName) {
  if (!IsTemporaryName(NewName)) return false;
  auto dot = NewName.find_last_of('.');
  // ".tmp" counts from any program; "report.txt~" counts from "vim" but not from "cp".
  if (dot != std::string_view::npos && SameCloudName(NewName.substr(dot), ".tmp")) return true;
  return IsSafeSavingEditor(ProcessName);
}

bool IsSafeSavingEditor(std::string_view ProcessName) {
  // Editors that move a document aside as "name~" (or keep "#name#") while they save.
  static constexpr std::array<std::string_view, 16> kEditors = {
      "vi",   "vim",   "nvim",    "gvim",   "emacs", "kate",  "kwrite", "gedit",
      "pluma", "xed", "mousepad", "geany", "nano",  "jed",   "joe",    "gnome-text-editor"};
  std::string_view program = ProcessName;
  // "vim.basic", "vim.gtk3", "emacs-gtk", "emacs29": the editor's own name before them.
  const auto cut = program.find_first_of(".-0123456789");
  // Kept whole, since cutting at its dash would leave "gnome", which is not in the list.
  const std::string_view family = cut == std::string_view::npos || program == "gnome-text-editor"
                                      ? program
                                      : program.substr(0, cut);
  return std::find(kEditors.begin(), kEditors.end(), family) != kEditors.end();
}
