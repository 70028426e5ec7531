// TOpenSaveDialog: the main window of Velmo.Dialog in dialog mode. It lets the user pick a
// remote file to open in the calling application (open mode), or a remote folder and a
// name under which a local file is saved (save mode). It browses the user's remote
// folders through its own client: the address bar, the paged listing with "Show more",
// the type filter, the item order, and creating, renaming and deleting items.
//
//   TOpenSaveDialog dialog(ParseDialogCommandLine(args));
//   if (!dialog.Created()) return 0;   // attach mode: the user cancelled the file choice
//   dialog.show();
//   return app.exec();                 // the dialog quits the application when it closes
//
// The transfers of the OK button (download, upload, share) go through
// DialogHooks().UpDownLoadFile; a folder row opens the folder here.
#pragma once

#include "client/tarvik_api.h"
#include "client/ui/image_list.h"
#include "dialog/dialog_command_line.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;
class TCloudListView;
class TProgressForm;
class TGlassButton;
class TSmartPath;
struct TListItemData;

namespace platform::messages {
class Window;
}

// The current folder: its id and name, the items listed so far and the server's count.
struct TFolder {
  std::string Id;
  std::string Name;
  std::int64_t ItemsCount = 0;
  std::int64_t TotalCount = 0;
  std::vector<TItemInfo> Items;
};

// The order of the listing: by name (0), date modified (1) or size (2), folders first in
// ascending order; see Compare.
class TItemComparer {
 public:
  int SortColumn = 0;
  bool SortAscending = true;
  // Negative, 0 or positive as A sorts before, with or after B.
  int Compare(const TItemInfo& A, const TItemInfo& B) const;
  bool operator()(const TItemInfo& A, const TItemInfo& B) const { return Compare(A, B) < 0; }
};

// A name-value list in the suite's "name=value" line form, in insertion order.
class TNameValueList {
 public:
  std::string Value(const std::string& Name) const;
  void SetValue(const std::string& Name, const std::string& Value);
  void Remove(const std::string& Name);
  void Clear() { FItems.clear(); }
  // Replaces the list by the "name=value" lines of Text (CR LF or LF separated).
  void SetText(const std::string& Text);
  std::string Text() const;  // "name=value\r\n" per entry
  const std::vector<std::pair<std::string, std::string>>& Items() const { return FItems; }

 private:
  std::vector<std::pair<std::string, std::string>> FItems;
};

// The 13 texts of the type list; the filter is the part from the first "(".
extern const std::array<const char*, kTypeFilterCount> kTypeFilters;

// Registry values of the dialog under "Software\Tarvik\".
inline constexpr const char* kPickerViewStyle = "PickerViewStyle";
inline constexpr const char* kPickerLastLocation = "PickerLastLocation";

// Whether a file name passes a filter text: its extension, lower-cased, without its dot
// and cut to three letters, occurs in the filter text (a name without extension never does).
bool MatchesTypeFilter(const std::string& FileName, const std::string& FilterText);
// A server's item name as one segment of a display path: every "/" becomes "∕" (U+2215),
// so that a name can never stand for a path.
std::string PathSegmentOf(const std::string& Name);
// The remote path of a display path: without the leading "Cloud/", with "/" in front.
std::string DisplayToRemotePath(const std::string& DisplayPath);

class TOpenSaveDialog : public QWidget {
 public:
  explicit TOpenSaveDialog(const TDialogCommandLine& CommandLine, QWidget* Parent = nullptr);
  ~TOpenSaveDialog() override;

  // False when creation stopped (the attach-mode file choice was cancelled): the program ends.
  bool Created() const { return FCreated; }

  // ---- Controls ------------------------------------------------------------------------
  QWidget* spToolbar;
  TSmartPath* spAddress;
  TGlassButton* btRefresh;
  TGlassButton* btOrganize;
  TGlassButton* btNew;
  TGlassButton* btSignIn;
  TGlassButton* btViewStyle;
  TGlassButton* btHelp;
  QMenu* pmOrganize;
  QAction* btRename;
  QAction* btDelete;
  QMenu* pmViewStyle;
  std::array<QAction*, 5> miViewStyle{};  // Icons, Small Icons, List, Details, Tiles (hidden)
  QMenu* pmAddress;
  TCloudListView* FolderView;
  QWidget* pnShowMore;
  QLabel* lbShowMore;
  QPushButton* btShowMore;
  QWidget* pnDialog;
  QLabel* lbName;
  QLineEdit* edName;
  QComboBox* cbType;
  QToolButton* btOk;
  QPushButton* btCancel;
  QLabel* lbClassification;
  QComboBox* cbClassification;
  QLabel* lbTags;
  QLineEdit* edTags;
  QMenu* pmActions;
  QAction* btOpen;
  QAction* btOpenLock;
  QAction* btGetLink;
  QAction* btSave;
  QAction* btSaveLock;
  QAction* btSaveUnlock;
  QAction* btSaveShare;
  TImageList ilImages;     // 0 the address bar's root, 1 refresh, 2 sign in, 3 help
  TImageList ilViewStyle;  // one per view style, 20 by 20
  TImageList ilAddress;    // the folder picture of the address menu

  // ---- State ---------------------------------------------------------------------------
  TNameValueList FileTags;
  std::vector<std::string> MenuLookup;
  TFolder Folder;
  std::optional<std::vector<TItemInfo>> UnfilteredItems;
  std::unique_ptr<TItemComparer> ItemComparer;
  int SortColumn = 0;
  bool SortAscending = true;
  TOfficeApp CallingApp = caUnknown;
  std::string CurrentFileName;
  std::string CurrentAppName;
  std::string OriginalFileName;
  bool FirstUse = true;
  bool Processing = false;
  bool BeforeAttach = false;
  TOpenSaveDialogType DialogType = osOpen;
  std::int64_t CallerWindow = 0;
  bool UserSignedIn = false;
  // The progress window of CloudControl's calls; declared first so that it goes last.
  std::unique_ptr<TProgressForm> ProgressForm;
  std::unique_ptr<TTarvik> CloudControl;
  // The file to save has been uploaded (attach mode deletes it only then).
  bool Uploaded = false;
  TDialogCommandLine CommandLine;

  // ---- Start modes and buttons ---------------------------------------------------------
  void ChangeButtons();
  void EnableButtons();
  void btSignInClick();
  void btCancelClick();
  void btHelpClick();
  void btViewStyleClick();
  void miViewStyleClick(int Style);
  void pmViewStylePopup();
  void edNameChange();
  void cbClassificationChange();
  void edTagsExit();
  void FitComboDropDownWidth(QComboBox* Combo);
  // Whether the OK button shows its menu part (split) or is a plain push button.
  bool OkIsSplit() const;
  void SetOkSplit(bool Split);
  // Sets edName without running its change handler.
  void SetNameQuietly(const QString& Text);

  // ---- Folder browsing -----------------------------------------------------------------
  void btRefreshClick();
  void OpenUrl(const std::string& Url);
  void OpenFolder(const std::string& FolderId);
  void btShowMoreClick();
  void GetItems(const std::string& Url, std::vector<std::string>& ItemList);
  void OpenItem(const TItemInfo& Item);
  void FolderViewData(int Row, TListItemData& Item);
  void FolderViewColumnClick(int Column);
  void FolderViewSelectItem();
  void FolderViewDblClick();
  void FolderViewKeyUp(int Key);
  void cbTypeChange(QObject* Sender);
  void spAddressPathChanged();
  void pmAddressPopup();
  void pmAddressClick(int Tag);
  void CreateFolder();
  void btNewClick() { CreateFolder(); }
  void btRenameClick();
  void btDeleteClick();
  // Sorts Folder.Items with ItemComparer.
  void SortItems();

  // ---- The OK button -------------------------------------------------------------------
  // Handler of btOk (Sender btOk), of every pmActions item, and of a double click (Sender
  // the list view).
  void btOkClick(QObject* Sender);
  // The row's item, or nullptr.
  const TItemInfo* SelectedItem() const;

  // ---- Transfers and hand-back (velmodialog_transfers.cpp) -------------------------------
  void UpDownLoadFile(bool Download, TLockAction LockAction, bool GetLink);
  // The id of the first selected row that is a file named exactly FileName, else empty.
  std::string CheckFileExists(const std::string& FileName) const;
  // The selected rows' names, each followed by CR LF; their ids, each followed by ",".
  std::string GetSelectedNames() const;
  std::string GetSelectedIds() const;

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void showEvent(QShowEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void ShareSelection();
  void DownloadSelected(TLockAction LockAction);
  void UploadCurrentFile(TLockAction LockAction, bool GetLink);
  // The links to the caller's mail, or to the clipboard with the information box.
  void HandBackLinks(const std::vector<TShareLink>& Links);
  void HandBackDownload(const TItemInfo& Item);
  void FormCreate();
  void FormActivate();
  void FormDestroy();
  void BuildControls();
  void ApplyFilterIfNeeded();
  void ShowMorePanel();

  bool FCreated = true;
  bool FSettingName = false;
  bool FDestroyed = false;
  QString FMenuPopupPath;
  int FHiddenCount = 0;
  std::unique_ptr<platform::messages::Window> FMessages;
};
