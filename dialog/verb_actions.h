// Verb mode of Velmo.Dialog: resolves the item named on the command line, runs one action
// verb through message boxes and modal forms, and ends. No main window exists.
#pragma once

#include "client/tarvik_api_records.h"
#include "dialog/dialog_command_line.h"

#include <string>
#include <vector>

class TSharedData;

// The caption of every box of the program.
inline constexpr const char* kActionsTitle = "Velmo Actions";

// Runs the verb of CommandLine (which must be in verb mode and accepted). Returns when the
// verb is done; the result is the process's exit code (0: nothing that means anything).
int RunVerbMode(const TDialogCommandLine& CommandLine, TSharedData& Data);

// The remote path of an item's path as the command line gives it: without a drive part
// ("C:" or a "\\server\share" / "//server/share" prefix), every "\" turned into "/".
std::string RemotePathOf(const std::string& Path);

// The lines of the links (file name, " - ", address, CR LF each) and what the information
// box says about them.
std::string ShareLinksText(const std::vector<TShareLink>& Links);
std::string ShareLinksMessage(const std::vector<TShareLink>& Links);
// Puts the links on the clipboard (when there are any; they stay there after the program
// ends, clipboard_text.h) and shows the information box.
void ShowShareLinkResult(const std::vector<TShareLink>& Links);

// The number value of a form field: trimmed, a non-number counts as 0.
int FieldNumber(const std::string& Text);
