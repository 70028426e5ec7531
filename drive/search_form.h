// TCloudSearchForm: "Cloud Search", the drive's search window. It starts as a small
// search box at the mouse pointer that closes when it loses the focus; the first search
// with results turns it into a full-height result list that stays until closed. Results
// open through the mounted drives, show in their folder, download to a chosen file or
// get share links. The window frees itself when closed.
#pragma once

#include "client/tarvik_api_records.h"

#include <QColor>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class TCloudListView;
class TDrive;
class TFileProgressForm;

// One drive as the search window maps remote paths to local ones.
struct TSearchDrive {
  std::string Letter;       // "P:"
  std::string CloudFolder;  // the remote folder, "\" separated ("" for the root)
  std::string MountFolder;  // where it is mounted
};

// The local path of a remote full path ("/" or "\" separated) on the first drive whose
// remote folder holds it (whole names compared, case counts), else on the last drive of
// the account's root. "." and empty names are dropped and ".." steps back, never above
// the drive's own folder. Nothing when no drive holds the path or it leaves it.
std::optional<std::string> CloudPathToLocal(const std::vector<TSearchDrive>& Drives, const std::string& CloudPath);

// The order of two results for a sort column (0 name, 1 date, 2 size): folders before
// files, names in the shell's logical order (see the window's sorting rules). Negative,
// 0 or positive.
int CompareSearchItems(const TItemInfo& L, const TItemInfo& R, int SortColumn, bool SortAscending);

// The band colour: the desktop's accent colour blended onto white by its alpha; pure
// white becomes Highlight.
QColor SearchBandColor(const QColor& Accent, const QColor& Highlight);

class TCloudSearchForm : public QWidget {
 public:
  // Drives: the configured drives, read when a result is opened.
  explicit TCloudSearchForm(std::function<std::vector<TSearchDrive>()> Drives, QWidget* Owner = nullptr);
  ~TCloudSearchForm() override;

  // The drives of a list of drive objects, for the constructor.
  static std::vector<TSearchDrive> DrivesOf(const std::vector<TDrive*>& Drives);

  std::string SearchFor;
  bool SearchContents = false;
  struct TFolder {
    std::vector<TItemInfo> Items;
    std::int64_t ItemsCount = 0;
    std::int64_t TotalCount = 0;
  } Folder;
  int SortColumn = 0;
  bool SortAscending = true;
  bool Processing = false;

  QFrame* SearchPanel;
  QFrame* PanelBox;
  QLineEdit* SearchBox;
  QProgressBar* SearchAni;
  QFrame* pnShowMore;
  QLabel* lbShowMore;
  QPushButton* btShowMore;
  TCloudListView* FolderView;
  QMenu* pmFileItem;
  QAction* mnOpen;
  QAction* mnDownload;
  QAction* mnGetShareLink;
  QAction* mnShowInFolder;

  void ShowItself();
  void SetPosition();
  // Whether the window is still the compact search box.
  bool Compact() const { return FCompact; }

  void SearchBoxInvokeSearch();
  void btShowMoreClick();
  void FolderViewColumnClick(int Column);
  void FolderViewDblClick();
  void FolderViewKeyUp(int Key);
  void pmFileItemPopup();
  void mnOpenClick();
  void mnDownloadClick();
  void mnGetShareLinkClick();
  void mnShowInFolderClick();
  // The local path of the selected row (nothing without a row or a drive for it).
  std::optional<std::string> SelectedLocalPath() const;

  // Where opening goes (ShellOpen); tests replace it.
  static std::function<bool(const std::string& Path)> OpenHook;
  // The save dialog of "Download": the chosen path, or nothing when cancelled.
  static std::function<std::optional<std::string>(QWidget* Owner, const std::string& Name)> SaveDialogHook;
  // The status window of the last download (tests).
  TFileProgressForm* LastProgress() const { return FProgress; }

 protected:
  void changeEvent(QEvent* Event) override;
  void showEvent(QShowEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;

 private:
  void FolderViewData(int Row, struct TListItemData& Item);
  void SortItems();
  void ShowMessage(const std::string& Text);
  void ShowResults();
  bool RunSearch(std::int64_t StartItem, std::int64_t& PageCount, std::string& Status);

  std::function<std::vector<TSearchDrive>()> FDrives;
  std::array<bool, 3> FColumnNextAscending{{true, true, true}};  // each column: the direction of its next click
  bool FCompact = true;
  bool FWasActive = false;
  bool FInMessage = false;
  TFileProgressForm* FProgress = nullptr;
};
