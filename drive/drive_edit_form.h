// TMountForm: the drive editor of the settings window ("Edit Drive..."): the drive's
// letter from the free ones, its label and its remote folder. Modeless; it frees itself
// when closed and closes without change when it loses the focus. The change stays in the
// settings window's drive list until that window's OK stores it and remounts.
#pragma once

#include "drive/settings_value_editors.h"

#include <QStringList>

#include <set>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TVelmoDriveSettingsForm;

// "X:" for every letter from Z down to D that is free: no file system is mounted at its
// folder below MountRoot and it is not in Taken (letters of the other configured drives).
std::vector<std::string> FreeDriveLetters(const std::string& MountRoot, const std::set<char>& Taken = {});

// The folder text as OK stores it: blanks trimmed, then ":", "*", "?" and "=" at both
// ends, then characters not allowed in a path at both ends.
std::string TrimDriveFolderText(const std::string& Text);

class TMountForm : public TValueEditorBase {
 public:
  TMountForm(TVelmoDriveSettingsForm& Owner, int ASelectedIndex);

  int SelectedIndex = -1;
  QComboBox* cbDriveLetter;
  QLineEdit* edDriveLabel;
  QLineEdit* edDriveFolder;
  QLabel* lbDriveLetter;
  QLabel* lbDriveLabel;
  QLabel* lbDriveFolder;
  QPushButton* btOk;
  QPushButton* btCancel;

  // Fills the controls (run from the event loop once the window exists).
  void Prepare();
  void btOkClick();

 private:
  TVelmoDriveSettingsForm& FOwner;
};
