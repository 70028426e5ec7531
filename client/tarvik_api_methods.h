// Helpers around TTarvik's server methods for files, folders, sharing, comments and the
// account: the order of listed items and the file password of a download.
//
//   std::stable_sort(items.begin(), items.end(), ItemNameLess);  // folders first, then names
//   std::string password;
//   AskFilePassword(id, "report.pdf", password);  // "" when the user gave none
#pragma once

#include "client/tarvik_api_records.h"

#include <functional>
#include <string>

// ---- Item order --------------------------------------------------------------------------

// The order of the sorted listings: folders before every other kind, then the names in
// the shell's logical order (CompareTextLogical). Negative, 0 or positive.
int ItemNameComparer(const TItemInfo& L, const TItemInfo& R);
int FileNameComparer(const TFileInfo& L, const TFileInfo& R);
// The same as "less than" predicates for the standard sorts.
bool ItemNameLess(const TItemInfo& L, const TItemInfo& R);
bool FileNameLess(const TFileInfo& L, const TFileInfo& R);

// ---- File password -----------------------------------------------------------------------

// What the file-password dialog answered.
struct TFilePasswordAnswer {
  bool Accepted = false;      // OK; false for cancel
  std::string Password;       // the text of its password box
  bool UseForSession = false; // "Use this password for current session" was ticked
};

// The dialog, shown modally for FileId and FileName on the calling thread. The dialog
// unit installs it; without one every question is answered like a cancel.
using TFilePasswordHook =
    std::function<TFilePasswordAnswer(const std::string& FileId, const std::string& FileName)>;
void SetFilePasswordHook(TFilePasswordHook Hook);
TFilePasswordHook FilePasswordHook();

// The password of an encrypted file for a download. The process's SessionFilePassword
// when it holds one (nothing is shown); otherwise the dialog's answer: on OK the typed
// text, which also becomes SessionFilePassword when the user ticked its box (else the
// session password is cleared); on cancel an empty Password. Never logs the password.
void AskFilePassword(const std::string& FileId, const std::string& FileName, std::string& Password);
