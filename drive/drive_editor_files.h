// Names of the lock and temporary files that editors write beside a document, as data:
// the desktop office suites' forms first, then those of the Linux editors.
//
// A lock file makes the drive lock its document on the server while it exists; a file
// with a temporary name is part of an editor's save and is never taken for a document.
#pragma once

#include <string>
#include <string_view>

// "~$report.docx", ".~lock.report.odt#", "plan.dwl", and the Linux editors' swap and
// lock files: vim ".report.txt.swp" (".swo", ".swn"), Kate ".report.txt.kate-swp",
// Emacs ".#report.txt".
bool IsLockFileName(std::string_view Name);

// Whether the lock file LockName belongs to the document Name: the office forms (see
// IsLockFileOf, cloud_file.h) and the Linux editors' forms above.
bool IsEditorLockFileOf(std::string_view Name, std::string_view LockName);

// How a lock name pairs with a document name: by one of the exact forms (the office
// forms "~$" + name, "~$" + name without its first character, ".~lock." + name + "#", a
// ".dwg" drawing's ".dwl", and the Linux forms), only by the loose rule that compares
// the names from their third character on, or not at all.
enum class TLockPairing { None, Exact, Loose };
TLockPairing PairLockFile(std::string_view Name, std::string_view LockName);

// Whether LockName is Name with its extension replaced by ".dwl" (any extension, case
// ignored): the pairing by which an upload report locks its document.
bool IsDwlLockOf(std::string_view Name, std::string_view LockName);

// A name of an editor's save in progress: the extension ".tmp" (any case), and on Linux
// vim's and Kate's backups "report.txt~", gedit's ".goutputstream-XXXXXX" and Emacs's
// auto-save "#report.txt#".
bool IsTemporaryName(std::string_view Name);

// Whether a rename of a server file to NewName, asked by the program ProcessName (its
// lower-case executable name), moves the document aside for a safe-save and so stays
// local: a ".tmp" name from any program, and the Linux editors' backup and auto-save
// names ("report.txt~", "#report.txt#") only from the editors that save that way (vim,
// Emacs and the like). Any other program giving such a name means it: the rename goes
// to the server.
bool IsSafeSaveAsideName(std::string_view NewName, std::string_view ProcessName);

// Whether ProcessName is one of those editors: its renames of a document to a backup or
// temporary name are the first step of its save and stay on the drive. Another program's
// rename reaches the server, whatever the new name.
bool IsSafeSavingEditor(std::string_view ProcessName);
