// TItemPropForm: the properties window of one remote file or folder. "General" shows the
// item and lets the user rename it, change its description and tags, and lock or unlock
// a file; "Previous Versions" lists a file's earlier versions, saves one to a local file
// or deletes it. All server work goes through the client it is given (the program's
// shared client).
#pragma once

#include "client/tarvik_api_records.h"

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class TTarvik;

class TItemPropForm : public QDialog {
 public:
  explicit TItemPropForm(TTarvik& Client, QWidget* Owner = nullptr);

  std::string ItemId;
  TFileInfo FileData;
  std::vector<TItemInfo> VersionList;
  bool GeneralPageModified = false;
  bool VersionPageLoaded = false;
  bool VersionPageModified = false;
  bool CanApplyChanges = false;

  QTabWidget* PageControl1;
  QWidget* tsGeneral;
  QWidget* tsVersions;
  QLabel* FileIcon;
  QLineEdit* edName;
  QLineEdit* edDesc;
  QLineEdit* edTags;
  QLabel* edType;
  QLabel* edSize;
  QLabel* edCreated;
  QLabel* edModified;
  QLabel* edAccessed;
  QLabel* lbLocking;
  QLabel* edLocking;
  QPushButton* btLocking;
  QTreeWidget* lvVersions;
  QPushButton* btVersionOpen;
  QPushButton* btVersionDelete;
  QPushButton* btOk;
  QPushButton* btCancel;
  QPushButton* btApply;

  // Loads and shows the item; on failure nothing changes.
  void GetItemInfo(const std::string& FileId);
  // Sends an edited name, description and tags.
  void ApplyChanges();
  void EnableButtons();
  void btLockingClick();
  void btVersionOpenClick();
  void btVersionDeleteClick();
  // Reads the versions the first time the page shows (again after a failed read).
  void LoadVersions();
  bool IsVersionsPageShown() const;

  // The save dialog for a version: Title, the proposed name (changed to the chosen path
  // on OK), the filter and default extension. The default runs the standard save dialog.
  std::function<bool(const std::string& Title, std::string& FileName, const std::string& Filter,
                     const std::string& DefaultExt)>
      ChooseSaveFile;

  // The save dialog's filter and default extension for a version's name, and the name it
  // proposes (made a plain file name: a name from the service never leads elsewhere).
  struct TVersionSave {
    std::string Filter, DefaultExt, FileName;
  };
  static TVersionSave VersionSaveChoice(const std::string& VersionName);

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  void FillVersionRows();
  int SelectedVersion() const;

  TTarvik& FClient;
  bool FLoading = false;  // the fields are being filled, not edited
};
