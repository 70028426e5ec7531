// QXUtils dialogs: the open, save and folder dialogs the programs share, on QFileDialog
// (the desktop's own dialog where the platform offers one).
#pragma once

#include <QStringList>

#include <string>
#include <vector>

class QWidget;

// The name filters of a filter text in the suite's form, "Description|*.a;*.b|..." (pairs
// of a description and its ";"-separated patterns). Each pair becomes "Description (*.a
// *.b)"; "*.*", which on Linux would hide every file without a dot, becomes "*". A last
// description without patterns gets "*". Empty for an empty text.
QStringList FileDialogNameFilters(const std::string& Filter);

// Shows the open dialog (IsOpen) or the save dialog, modal to Owner (may be null), with
// Title, InitialDir, the name filters of Filter (the first one chosen), DefaultExt ("txt"
// or ".txt") added to a typed name without extension, and FileName proposed. Open: the
// chosen files must exist; MultiSelect allows several. Save: choosing an existing file
// asks before it is replaced. On OK FileName becomes the (first) chosen path and, with
// MultiSelect, FileList (when given) receives every chosen path. Returns whether the user
// chose; FileName and FileList stay as they were otherwise.
bool ExecuteFileDialog(QWidget* Owner, const std::string& DefaultExt, const std::string& Filter,
                       bool MultiSelect, std::vector<std::string>* FileList, bool IsOpen,
                       std::string& FileName, const std::string& Title,
                       const std::string& InitialDir);

// Lets the user pick an existing folder: opened in the folder of FileName with its name
// proposed, only folders shown, the OK button reads "Select". The chosen folder without a
// trailing "/", or empty when cancelled.
std::string BrowseForFolder(const std::string& FileName, QWidget* Owner, const std::string& Title);
