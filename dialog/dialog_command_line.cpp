/*
 * Turns the program's arguments into either an action verb with an item path, or the open/save
 * dialog's settings, and refuses anything else by putting a reason in Error.
 * ParseDialogCommandLine first scans every verb position with IsVerbPosition and VerbOfArgument.
 * If a verb is found, it reads the path and id and returns. Otherwise it reads argument 1 as a
 * mode or an existing file, argument 2 as the caller token, argument 3 as the attach switch with
 * argument 4, and then calls ReadCallingApp. Every path and number it keeps first passes
 * HasParentReference or ParseWholeNumber.
 */
#include "dialog/dialog_command_line.h"

#include <charconv>
#include <filesystem>

namespace {

// Lowers ASCII letters only, so "/EMAIL" matches "email" and other bytes stay as they are.
std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// The error_code overload turns an unreadable path into false instead of an exception.
bool IsExistingFile(const std::string& Path) {
  if (Path.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(Path, ec);
}

// Lets an existing absolute path such as "/home" pass even though it is shaped like a verb.
bool IsExistingPath(const std::string& Path) {
  if (Path.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(Path, ec);
}

// "/word" or "-word" with letters only: what a verb looks like.
bool LooksLikeVerb(std::string_view Argument) {
  // At least one letter must follow the sign, so "/" alone, "/open2" and "/my-file" are not
  // verb-shaped.
  if (Argument.size() < 2 || (Argument[0] != '/' && Argument[0] != '-')) return false;
  for (char c : Argument.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

bool StartsWith(std::string_view Text, std::string_view Prefix) {
  // substr clamps to the text's length, so a text shorter than Prefix compares unequal.
  return Text.substr(0, Prefix.size()) == Prefix;
}

}  // namespace

// The enum lists the verbs after None in the same order as kVerbWords, so word index i maps to
// value i + 1: "-Email" gives "email", i = 3, value 4, which is Email.
TDialogVerb VerbOfArgument(std::string_view Argument) {
  if (Argument.size() < 2 || (Argument[0] != '/' && Argument[0] != '-')) return TDialogVerb::None;
  const std::string word = Lower(Argument.substr(1));
  for (std::size_t i = 0; i < kVerbWords.size(); ++i)
    if (word == kVerbWords[i]) return static_cast<TDialogVerb>(i + 1);
  return TDialogVerb::None;
}

std::string_view VerbWord(TDialogVerb Verb) {
  if (Verb == TDialogVerb::None) return {};
  // The inverse of VerbOfArgument, and it needs the same order of enum and word list.
  return kVerbWords[static_cast<std::size_t>(Verb) - 1];
}

bool ParseWholeNumber(std::string_view Text, std::int64_t& Value) {
  // Checking the digits first refuses a sign, spaces and the empty text. from_chars then fails on
  // values above the int64 range. Value changes only on success, and "007" gives 7.
  if (Text.empty()) return false;
  for (char c : Text)
    if (c < '0' || c > '9') return false;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), v);
  if (ec != std::errc() || end != Text.data() + Text.size()) return false;
  Value = v;
  return true;
}

bool HasParentReference(std::string_view Path) {
  std::size_t start = 0;
  // Because the loop also runs with start == size, the empty part after a trailing separator is
  // checked. "a\\..\\b" is true, while "..a" and "a.." are false.
  while (start <= Path.size()) {
    std::size_t end = Path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = Path.size();
    if (Path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

void ReadCallingApp(const std::string& Argument1, bool Argument2Empty, TOfficeApp& App, int& FilterIndex) {
  // Characters 6-8 (indices 5-7): "/openmso0" gives the family "mso" and the digit 0.
  const std::string family = Argument1.size() > 5 ? Argument1.substr(5, 3) : std::string();
  int d = -1;
  if (Argument1.size() > 8 && Argument1[8] >= '0' && Argument1[8] <= '9') d = Argument1[8] - '0';
  App = caUnknown;
  int index;
  if (family == "ooo") {
    // "ooo" digits 0-5 give caWriter through caMath, and the filter index is the digit plus 7.
    // "/openooo2" gives caImpress with filter 9.
    if (d >= 0 && d <= 5) App = static_cast<TOfficeApp>(caWriter + d);
    index = d + 7;
  } else {
    if (d >= 0 && d <= 6) App = static_cast<TOfficeApp>(caWord + d);
    // "mso" filters start one later than other families: "/savemso0" gives caWord with filter 1.
    index = d + (family == "mso" ? 1 : 0);
    if ((App == caOutlook && !Argument2Empty) || App == caOutlookExpress) index = 0;
    if (App == caAccess) index = 5;
    if (App == caPublisher) index = 6;
  }
  // With no digit, d is -1. That gives -1 for a family other than "mso", which falls back to
  // filter 0; "ooo" without a digit gives 6.
  if (index == -1) index = 0;
  // "ooo" digits 6-9 give 13-16, so no filter is selected, and App stays caUnknown.
  if (index >= kTypeFilterCount) index = -1;  // past the end: no filter selected
  FilterIndex = index;
}

// Whether argument N (1-based) may hold a verb. Arguments 2 and 3 are the item's path and
// remote id (or the caller token and attach switch), and in attach mode argument 4 names a
// local file: a path such as "/Email" there is a path, never a verb.
static bool IsVerbPosition(const std::vector<std::string>& Params, std::size_t N) {
  if (N == 2 || N == 3) return false;
  // Params[2] exists here because N = 4 does not exceed the count.
  if (N == 4 && VerbOfArgument(Params[0]) == TDialogVerb::None) {
    std::int64_t attach = 0;
    if (ParseWholeNumber(Params[2], attach) && attach == 1) return false;
  }
  return true;
}

TDialogCommandLine ParseDialogCommandLine(const std::vector<std::string>& Params) {
  TDialogCommandLine c;
  c.Params = Params;

  // Verbs stand in any verb position; the first of the precedence list wins. Anything else
  // there shaped like a verb (and not an existing path, which on Linux may start with "/")
  // is refused.
  for (std::size_t i = 0; i < Params.size(); ++i) {
    if (!IsVerbPosition(Params, i + 1)) continue;
    const std::string& p = Params[i];
    const TDialogVerb v = VerbOfArgument(p);
    if (v != TDialogVerb::None) {
      // The lower enum value wins, so "/email /publish" runs Publish, in whichever order they
      // stand.
      if (c.Verb == TDialogVerb::None || static_cast<int>(v) < static_cast<int>(c.Verb)) c.Verb = v;
      continue;
    }
    if (LooksLikeVerb(p) && !IsExistingPath(p)) {
      // Only argument 1 may be an all-letter mode word such as "/save" or "/upload"; "/open" in
      // argument 5 is refused.
      const bool modeWord = i == 0 && (StartsWith(p, "/open") || StartsWith(p, "/save") || StartsWith(p, "/uplo"));
      if (!modeWord) {
        c.Error = "unknown verb \"" + p + "\"";
        return c;
      }
    }
  }

  // Verb mode ignores the dialog arguments entirely and returns at once, with or without an Error.
  if (c.IsVerbMode()) {
    c.FilePath = c.Param(2);
    c.RemoteId = c.Param(3);
    std::int64_t id = 0;
    if (c.FilePath.empty())
      c.Error = "\"" + std::string(VerbWord(c.Verb)) + "\" needs the item's path as the second argument";
    else if (HasParentReference(c.FilePath))
      c.Error = "the path \"" + c.FilePath + "\" has a \"..\" part";
    else if (!c.RemoteId.empty() && !ParseWholeNumber(c.RemoteId, id))
      c.Error = "the remote id \"" + c.RemoteId + "\" is not a whole number";
    return c;
  }

  const std::string a1 = c.Param(1), a2 = c.Param(2), a3 = c.Param(3), a4 = c.Param(4);
  // Only "/" mode prefixes pass, so "-open" is refused unless it names an existing path.
  if (!a1.empty() && (a1[0] == '/' || a1[0] == '-') && !IsExistingPath(a1) &&
      !(StartsWith(a1, "/open") || StartsWith(a1, "/save") || StartsWith(a1, "/uplo"))) {
    c.Error = "unknown mode \"" + a1 + "\"";
    return c;
  }
  c.DialogType = StartsWith(a1, "/save") || StartsWith(a1, "/uplo") ? osSave : osOpen;
  // An existing file in argument 1 turns the dialog into save of that file, whatever mode word
  // preceded it.
  if (IsExistingFile(a1)) {
    if (HasParentReference(a1)) {
      c.Error = "the path \"" + a1 + "\" has a \"..\" part";
      return c;
    }
    c.DialogType = osSave;
    c.FileToSave = a1;
  }

  std::int64_t number = 0;
  // In save mode, or with the attach switch, a non-numeric argument 2 is left alone here because
  // it may be the file name.
  if (ParseWholeNumber(a2, number)) {
    c.CallerWindow = number;
  } else if (!a2.empty() && c.DialogType == osOpen && a3 != "1") {
    c.Error = "the caller window \"" + a2 + "\" is not a whole number";
    return c;
  }

  std::int64_t attach = 0;
  if (ParseWholeNumber(a3, attach) && attach == 1) {
    c.AttachMode = true;
    c.DialogType = osSave;
    // Attach mode needs the token to be a number even in save mode, which the check above let
    // through.
    if (!a2.empty() && !ParseWholeNumber(a2, number)) {
      c.Error = "the caller window \"" + a2 + "\" is not a whole number";
      return c;
    }
    if (HasParentReference(a4)) {
      c.Error = "the path \"" + a4 + "\" has a \"..\" part";
      return c;
    }
    // An existing argument 4 is uploaded as it is; otherwise the user picks the file later.
    if (IsExistingFile(a4)) {
      c.FileToSave = a4;
      c.BeforeAttach = true;
    } else {
      c.ChooseAttachFile = true;
    }
  }

  ReadCallingApp(a1, a2.empty(), c.CallingApp, c.FilterIndex);

  // Save mode without a file yet: argument 2 names it (it need not exist).
  if (c.DialogType == osSave && c.FileToSave.empty() && !c.ChooseAttachFile && !a2.empty()) {
    if (HasParentReference(a2)) {
      c.Error = "the path \"" + a2 + "\" has a \"..\" part";
      return c;
    }
    c.FileToSave = a2;
  }
  return c;
}
