// The command line of Velmo.Dialog: an action verb with the item's path and remote id
// (verb mode), or the open/save dialog's mode, calling application, first type filter,
// caller token and file to save (dialog mode).
//
// Arguments are the process arguments; argument 1 is the first after the program.
//
//   verb mode:    an argument "/word" or "-word" (any case) naming one of the twelve
//                 verbs, in any position but the path and id positions; argument 2 the
//                 item's path, argument 3 its remote id (optional)
//   dialog mode:  argument 1 "/open…", "/save…" or "/uplo…" with the calling family at
//                 characters 6-8 ("mso", "ooo") and the application's digit at 9, or an
//                 existing file to save; argument 2 the caller token (a decimal number)
//                 and, in save mode without a file yet, also the file to save; argument 3
//                 "1" for attach mode, with
//                 argument 4 the local file to upload
//
// Command lines that would do something other than the caller meant are refused with a
// reason (Error), before anything is touched: an unknown "/word", a verb without a path,
// a remote id or caller token that is no whole number, and a path with a ".." part.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum TOpenSaveDialogType { osOpen, osSave };

enum TOfficeApp {
  caUnknown,
  caWord,
  caExcel,
  caPowerPoint,
  caOutlook,
  caOutlookExpress,
  caAccess,
  caPublisher,
  caWriter,
  caCalc,
  caImpress,
  caDraw,
  caBase,
  caMath
};

// The action verbs in the order of precedence: when several stand on the command line,
// the first of this list runs.
enum class TDialogVerb {
  None,
  Publish,
  Lock,
  ShareLink,
  Email,
  Tweet,
  Fax,
  Comment,
  Comments,
  Annotate,
  Share,
  Properties,
  Download
};
inline constexpr std::array<std::string_view, 12> kVerbWords = {
    "publish", "lock",     "sharelink", "email", "tweet",      "fax",
    "comment", "comments", "annotate",  "share", "properties", "download"};

// The verb an argument names ("/" or "-" and the whole word, any case), or None.
TDialogVerb VerbOfArgument(std::string_view Argument);
std::string_view VerbWord(TDialogVerb Verb);

// The number of type filters of the dialog.
inline constexpr int kTypeFilterCount = 13;

struct TDialogCommandLine {
  std::vector<std::string> Params;  // as given, without the program

  // ---- Verb mode -----------------------------------------------------------------------
  TDialogVerb Verb = TDialogVerb::None;  // the verb that runs
  std::string FilePath;                  // argument 2
  std::string RemoteId;                  // argument 3, may be empty

  // ---- Dialog mode ---------------------------------------------------------------------
  TOpenSaveDialogType DialogType = osOpen;
  TOfficeApp CallingApp = caUnknown;
  int FilterIndex = 0;            // -1: no filter selected
  std::int64_t CallerWindow = 0;  // the caller token (0 none)
  std::string FileToSave;         // from an existing argument 1, an existing argument 4, or argument 2
  bool AttachMode = false;        // argument 3 is 1
  bool BeforeAttach = false;      // FileToSave came from argument 4 and goes when the dialog closes
  bool ChooseAttachFile = false;  // attach mode without an existing argument 4: the user picks one

  std::string Error;  // not empty: refused, for this reason
  bool IsVerbMode() const { return Verb != TDialogVerb::None; }
  // Argument N (1-based), or empty.
  std::string Param(std::size_t N) const { return N >= 1 && N <= Params.size() ? Params[N - 1] : std::string(); }
};

// Reads the command line. Existence checks of arguments 1 and 4 look at the file system.
TDialogCommandLine ParseDialogCommandLine(const std::vector<std::string>& Params);

// The calling application and first filter named by argument 1 (characters 6-9), given
// whether argument 2 is empty.
void ReadCallingApp(const std::string& Argument1, bool Argument2Empty, TOfficeApp& App, int& FilterIndex);

// The number value of a text: a whole decimal number without sign that fits 64 bits.
bool ParseWholeNumber(std::string_view Text, std::int64_t& Value);
// Whether a path has a ".." part ("/" and "\" both separate parts).
bool HasParentReference(std::string_view Path);
