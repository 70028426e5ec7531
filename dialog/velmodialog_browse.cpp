// The open/save dialog's folder browsing: refresh, paths, paged listings, the type filter,
// the order, the selection, the address menus, and creating, renaming and deleting items.
#include "client/ascii_text.h"
#include "client/qxutils.h"
#include "client/tarvik_api_session.h"
#include "client/tarvik_api_settings.h"
#include "client/ui/cloud_list_view.h"
#include "client/ui/file_attributes_form.h"
#include "client/ui/form_support.h"
#include "client/ui/smart_button.h"
#include "dialog/dialog_hooks.h"
#include "dialog/smart_path.h"
#include "dialog/velmodialog_form.h"
#include "dialog/verb_actions.h"
#include "platform/prompts.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>
#include <charconv>

using client_ui::q;
using client_ui::s;

namespace {

std::string Lower(std::string Text) {
  // Each byte goes through unsigned char first, because std::tolower on a negative char value is
  // undefined.
  for (char& c : Text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Text;
}

// Returns the extension with its dot, taken from the last dot only when that dot comes after the
// last / or \. For example, "a.tar.gz" gives ".gz", "dir.x/file" gives "", and ".hidden" gives
// ".hidden".
std::string ExtOf(const std::string& Name) {
  const auto slash = Name.find_last_of("/\\");
  const auto dot = Name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return Name.substr(dot);
}

// The whole text must be a decimal number, or the result is 0. "1024" gives 1024, while "", " 12",
// "12 KB" and a value too large for 64 bits all give 0.
std::int64_t SizeValue(const std::string& Text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), v);
  return ec == std::errc() && end == Text.data() + Text.size() ? v : 0;
}

void ReplaceAll(std::string& Text, const std::string& From, const std::string& To) {
  // The search resumes after the inserted text, so a replacement that contains From is not
  // replaced again.
  for (std::size_t at = Text.find(From); at != std::string::npos; at = Text.find(From, at + To.size()))
    Text.replace(at, From.size(), To);
}

// Waits with the hourglass cursor while a menu or a selection reads from the server.
struct WaitCursor {
  // Setting and restoring the cursor pair up on scope exit, so the cursor comes back on every
  // return path.
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

// Display paths begin with the root caption and a slash; this prefix marks where the remote path
// starts.
const std::string kRootPrefix = std::string(RootCaption) + "/";

// A menu caption shows an "&" as itself.
QString MenuCaption(const std::string& Text) { return q(Text).replace('&', "&&"); }

}  // namespace

bool MatchesTypeFilter(const std::string& FileName, const std::string& FilterText) {
  // Matching uses at most the first three letters of the extension, lower-cased, searched anywhere
  // in the lower-cased filter. For example, "Plan.XLSX" gives "xls", which is found in
  // "(*.xls;*.xlsx)". A name without an extension, or ending in a dot, never matches.
  std::string ext = ExtOf(FileName);
  if (ext.empty()) return false;
  ext = Lower(ext.substr(1)).substr(0, 3);
  if (ext.empty()) return false;
  return Lower(FilterText).find(ext) != std::string::npos;
}

std::string PathSegmentOf(const std::string& Name) {
  std::string segment = Name;
  // A slash inside a name becomes U+2215, so the name stays one segment of the address path.
  ReplaceAll(segment, "/", "\u2215");
  return segment;
}

std::string DisplayToRemotePath(const std::string& DisplayPath) {
  // Strips the root prefix and adds a leading slash. The root caption followed by "/Docs/" gives
  // "/Docs/", and the bare prefix gives "/".
  std::string rest = DisplayPath;
  if (rest.rfind(kRootPrefix, 0) == 0) rest = rest.substr(kRootPrefix.size());
  return "/" + rest;
}

int TItemComparer::Compare(const TItemInfo& A, const TItemInfo& B) const {
  // When the kinds differ, A goes first only if it is a folder. This name order is flipped for
  // descending before any other column is considered.
  int byName;
  if (A.Kind == B.Kind)
    byName = CompareTextLogical(A.Name, B.Name);
  else
    byName = A.Kind == fkFolder ? -1 : 1;
  if (!SortAscending) byName = -byName;
  // For the name column, or for items of different kinds, the flipped name order decides.
  // Descending therefore puts folders after files.
  if (SortColumn == 0) return byName;
  if (A.Kind != B.Kind) return byName;
  // Dates are compared as lower-cased text, and the result is cut to -1, 0 or 1 before the
  // direction is applied.
  if (SortColumn == 1) {
    const int r = Lower(A.LastWriteTime).compare(Lower(B.LastWriteTime));
    const int sign = r < 0 ? -1 : (r > 0 ? 1 : 0);
    return SortAscending ? sign : -sign;
  }
  // Sizes are compared as numbers only between non-folders whose size text differs. Size text that
  // is not a number counts as 0.
  if (A.Kind != fkFolder && B.Kind != fkFolder && A.Size != B.Size) {
    const std::int64_t a = SizeValue(A.Size), b = SizeValue(B.Size);
    const int sign = a < b ? -1 : (a > b ? 1 : 0);
    return SortAscending ? sign : -sign;
  }
  // Folders and equal sizes stay in ascending name order in both directions.
  return SortAscending ? byName : -byName;
}

void TOpenSaveDialog::SortItems() {
  // The comparer takes the dialog's column and direction on each sort. stable_sort keeps the
  // listing's existing order among items that compare equal.
  ItemComparer->SortColumn = SortColumn;
  ItemComparer->SortAscending = SortAscending;
  std::stable_sort(Folder.Items.begin(), Folder.Items.end(), *ItemComparer);
}

// ---- Refresh and listings ---------------------------------------------------------------

void TOpenSaveDialog::btRefreshClick() {
  // The list is emptied before the sign-in check, so a failed check leaves no stale rows.
  FolderView->SetItemCount(0);
  Processing = true;
  UserSignedIn = CloudControl->GetUserInfo();
  Processing = false;
  EnableButtons();
  if (!UserSignedIn) return;

  // This runs only on the first save. Classifications arrive as "id=name" lines: "12=Internal"
  // adds "Internal" with data 12. Lines without "=" are skipped, and a non-numeric id becomes 0.
  if (FirstUse && DialogType == osSave) {
    std::vector<std::string> names;
    if (CloudControl->GetFileMetadataNames("0", SessionSnapshot().UserInfo.OrgId, names)) {
      // Signals are blocked while the list fills, so the change handler runs once for the first
      // entry rather than once per addition.
      cbClassification->blockSignals(true);
      cbClassification->clear();
      for (const std::string& line : names) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        cbClassification->addItem(q(line.substr(eq + 1)), static_cast<qlonglong>(SizeValue(line.substr(0, eq))));
      }
      cbClassification->blockSignals(false);
      if (cbClassification->count() > 0) {
        cbClassification->setCurrentIndex(0);
        cbClassificationChange();
      }
    }
  }

  // Start from the root; the steps below may point the address elsewhere.
  spAddress->SetPath(q(std::string(RootCaption)));

  if (FirstUse && DialogType == osSave && !CurrentFileName.empty()) {
    // The cache list names the remote id of a file the dialog moved before; its keys are
    // local paths, compared with letter case as the file system does.
    std::string id = FindCacheEntry(LongPath(CurrentFileName));
    if (id.empty()) {
      const std::string remote = RemotePathOf(CurrentFileName);
      CloudControl->SetStatusInfo(" \"" + remote + "\"");
      TFileInfo found;
      bool exists = false;
      if (CloudControl->CheckPathExists(remote, "0", found, exists) && exists) id = found.Id;
    }
    if (!id.empty()) {
      TFileInfo info;
      if (CloudControl->GetFileInfo(id, true, info)) {
        std::string full = info.FullName;
        // Takes the folder part of the server name. "Docs\a.docx" becomes "Docs/a.docx" and then
        // "/Docs/", and a name without any slash gives "/".
        std::replace(full.begin(), full.end(), '\\', '/');
        const auto cut = full.find_last_of('/');
        std::string folder = cut == std::string::npos ? "/" : full.substr(0, cut + 1);
        if (folder.empty() || folder[0] != '/') folder = "/" + folder;
        spAddress->SetPath(q(std::string(RootCaption) + folder));
        FileTags.SetValue("0", info.Tags);
      }
    }
  }

  // The last location stored in the registry takes over only when nothing above has moved the
  // address off the root.
  if (FirstUse && spAddress->Path() == q(kRootPrefix)) {
    std::string last = ascii::trim_blanks(RegReadString(platform::Registry::CurrentUser, kTarvikKey, kPickerLastLocation));
    if (!last.empty()) {
      std::replace(last.begin(), last.end(), '\\', '/');
      spAddress->SetPath(q(last));
    }
  }
  OpenUrl(s(spAddress->Path()));
}

void TOpenSaveDialog::OpenUrl(const std::string& Url) {
  std::string path = ascii::trim_blanks(Url);
  while (path.find("//") != std::string::npos) ReplaceAll(path, "//", "/");
  if (path.rfind(kRootPrefix, 0) == 0) path = DisplayToRemotePath(path);
  // A path outside the root caption that does not start with "/" opens nothing, but the type
  // filter is still applied.
  if (!path.empty() && path != "/" && path[0] != '/') {
    cbTypeChange(cbType);
    return;
  }
  if (path.empty() || path == "/") {
    OpenFolder("0");
    Folder.Id = "0";
    Folder.Name = std::string(RootCaption);
  } else {
    TFileInfo found;
    bool exists = false;
    // The path is looked up without its leading slash. If it is not found, the current folder and
    // its listing stay as they were.
    if (CloudControl->CheckPathExists(path.substr(1), "0", found, exists) && exists && !found.Id.empty()) {
      OpenFolder(found.Id);
      Folder.Id = found.Id;
      Folder.Name = found.Name;
    }
  }
  cbTypeChange(cbType);
}

void TOpenSaveDialog::ShowMorePanel() {
  // For example, 100 items read of 250 shows the panel, while an empty listing never does.
  pnShowMore->setVisible(!Folder.Items.empty() && Folder.ItemsCount < Folder.TotalCount);
}

void TOpenSaveDialog::ApplyFilterIfNeeded() {
  // Index 0 is the unfiltered entry, for which cbTypeChange only restores the full list.
  if (cbType->currentIndex() > 0) cbTypeChange(cbType);
}

void TOpenSaveDialog::OpenFolder(const std::string& FolderId) {
  // The listing, the filter copy and the counts are reset before reading, so a failed read leaves
  // an empty folder rather than the previous one.
  Folder.Items.clear();
  UnfilteredItems.reset();
  Folder.ItemsCount = 0;
  Folder.TotalCount = 0;
  FolderView->SetItemCount(0);
  CloudControl->SetStatusInfo(FolderId == "0" || FolderId.empty() ? "root folder" : "");
  std::int64_t count = 0, total = 0;
  // Offset 0 reads the first page. count is the number of items this page returned, and total is
  // what the server holds.
  if (CloudControl->GetFolderContents(FolderId, Folder.Items, 0, count, total)) {
    Folder.ItemsCount = count;
    Folder.TotalCount = total;
  }
  // The id is recorded even when the read failed.
  Folder.Id = FolderId;
  ShowMorePanel();
  // Sorting comes before the filter, so the filter copy is taken from the sorted list. The
  // selection handler runs last to set the buttons for the new listing.
  SortItems();
  FolderView->SetItemCount(static_cast<int>(Folder.Items.size()));
  ApplyFilterIfNeeded();
  EnableButtons();
  FolderViewSelectItem();
}

void TOpenSaveDialog::btShowMoreClick() {
  // The button stays disabled while the page is read, so a second click cannot start another read
  // at the same offset.
  btShowMore->setEnabled(false);
  Processing = true;
  CloudControl->SetStatusInfo(Folder.Id == "0" || Folder.Id.empty() ? "root folder" : "");
  // The page goes after everything read so far, also what the filter hides.
  std::vector<TItemInfo>& whole = UnfilteredItems ? *UnfilteredItems : Folder.Items;
  const std::size_t before = whole.size();
  std::int64_t count = 0, total = 0;
  // ItemsCount counts everything read from the server, hidden or not, so it serves as the offset
  // of the next page.
  if (CloudControl->GetFolderContents(Folder.Id, whole, Folder.ItemsCount, count, total)) {
    Folder.ItemsCount += count;
    // While a filter is active, the new tail is also copied into the shown list.
    if (UnfilteredItems) Folder.Items.insert(Folder.Items.end(), whole.begin() + static_cast<std::ptrdiff_t>(before), whole.end());
  }
  Processing = false;
  ShowMorePanel();
  SortItems();
  FolderView->SetItemCount(static_cast<int>(Folder.Items.size()));
  FolderView->Invalidate();
  cbTypeChange(cbType);
  EnableButtons();
  btShowMore->setEnabled(true);
}

void TOpenSaveDialog::FolderViewData(int Row, TListItemData& Item) {
  // Rows outside the listing are ignored, and folders show no size.
  if (Row < 0 || Row >= static_cast<int>(Folder.Items.size())) return;
  const TItemInfo& info = Folder.Items[static_cast<std::size_t>(Row)];
  Item.Caption = q(info.Name);
  Item.SubItems << q(FormatServerDateTime(info.LastWriteTime));
  Item.SubItems << (info.Kind == fkFolder ? QString() : q(FormatKBSizeText(info.Size)));
  Item.ImageIndex = FolderView->GetImageIndex(ExtOf(info.Name), info.Kind == fkFolder);
}

void TOpenSaveDialog::FolderViewColumnClick(int Column) {
  // Each column keeps its own toggle in Tag. A click when Tag is 0 sorts ascending and sets Tag to
  // 1; the next click sorts descending and sets it back to 0.
  SortColumn = Column;
  TListColumn& c = FolderView->Column(Column);
  SortAscending = c.Tag == 0;
  c.Tag = c.Tag == 0 ? 1 : 0;
  SortItems();
  FolderView->Invalidate();
}

void TOpenSaveDialog::cbTypeChange(QObject* Sender) {
  const int index = cbType->currentIndex();
  std::string filter;
  if (index >= 0) {
    // The filter is the entry's text from its "(" onward, so "Word (*.docx)" gives "(*.docx)". If
    // there is no "(", the min() makes the filter empty.
    const std::string entry = kTypeFilters[static_cast<std::size_t>(index)];
    filter = entry.substr(std::min(entry.find('('), entry.size()));
  }
  // In save mode, the extension of the name being typed, or of the current file, replaces that
  // text, without its dot.
  if (DialogType == osSave) {
    const std::string source = Sender == edName ? s(edName->text()) : CurrentFileName;
    const std::string ext = ExtOf(source);
    filter = ext.empty() ? std::string() : ext.substr(1);
  }
  if (index <= 0) {
    // Restoring moves the full list back, drops the copy, and sorts the list again.
    if (UnfilteredItems) {
      Folder.Items = std::move(*UnfilteredItems);
      UnfilteredItems.reset();
      SortItems();
      FolderView->SetItemCount(static_cast<int>(Folder.Items.size()));
    }
    return;
  }
  // The full list is copied only once, so switching from one filter to another works on every item
  // read, not on the previous result.
  if (!UnfilteredItems) UnfilteredItems = Folder.Items;
  Folder.Items.clear();
  for (const TItemInfo& item : *UnfilteredItems)
    if (item.Kind != fkFile || MatchesTypeFilter(item.Name, filter)) Folder.Items.push_back(item);
  SortItems();
  FolderView->SetItemCount(static_cast<int>(Folder.Items.size()));
}

// ---- Selection ----------------------------------------------------------------------------

void TOpenSaveDialog::FolderViewSelectItem() {
  EnableButtons();
  const TItemInfo* item = SelectedItem();
  // With nothing selected, open mode disables OK and shows the open actions. Save mode enables OK
  // as Save and shows the save actions.
  if (!item) {
    if (DialogType == osOpen) {
      btOk->setEnabled(false);
      SetOkSplit(false);
      btOk->setText("Open");
      btOpen->setVisible(true);
      btOpenLock->setVisible(true);
      for (QAction* a : {btSave, btSaveLock, btSaveUnlock, btSaveShare}) a->setVisible(false);
    } else {
      btOk->setEnabled(true);
      SetOkSplit(true);
      btOk->setText("Save");
      btOpen->setVisible(false);
      btOpenLock->setVisible(false);
      for (QAction* a : {btSave, btSaveLock, btSaveUnlock, btSaveShare}) a->setVisible(true);
    }
    return;
  }
  btOk->setEnabled(true);
  if (item->Kind == fkFile) {
    // In open mode, the file's name goes into the name box.
    if (DialogType == osOpen) SetNameQuietly(q(item->Name));
    SetOkSplit(true);
    ChangeButtons();
    if (DialogType == osSave) {
      // Only the lock action opposite to the file's current state is shown.
      btSaveUnlock->setVisible(item->IsLocked);
      btSaveLock->setVisible(!item->IsLocked);
      const std::string id = item->Id;
      // Without the progress window: the tags are read while the user picks.
      auto started = std::move(CloudControl->OnStarted);
      auto executed = std::move(CloudControl->OnExecuted);
      auto status = std::move(CloudControl->OnStatus);
      CloudControl->OnStarted = nullptr;
      CloudControl->OnExecuted = nullptr;
      CloudControl->OnStatus = nullptr;
      std::string metadata;
      bool ok;
      {
        WaitCursor wait;
        ok = CloudControl->GetFileMetadata(id, metadata);
      }
      // The handlers are put back after the read whatever its result; by then the wait cursor has
      // already been restored.
      CloudControl->OnStarted = std::move(started);
      CloudControl->OnExecuted = std::move(executed);
      CloudControl->OnStatus = std::move(status);
      // If the read fails, the previously read tags stay.
      if (ok) FileTags.SetText(metadata);
      if (cbClassification->count() > 0) {
        // Signals are blocked so that resetting the classification does not run its change
        // handler.
        cbClassification->blockSignals(true);
        cbClassification->setCurrentIndex(0);
        cbClassification->blockSignals(false);
      }
      // The box shows the tag value kept under key "0".
      edTags->setText(q(FileTags.Value("0")));
    }
    return;
  }
  if (DialogType == osOpen) SetNameQuietly(QString());
  SetOkSplit(false);
  btOk->setText("Open");
  // When Outlook calls with a window, sharing becomes the default: OK and the link action read
  // Share, and the link action becomes the menu's default.
  if (CallingApp == caOutlook && CallerWindow > 0) {
    SetOkSplit(true);
    btOk->setText("Share");
    btOpen->setText("Open");
    btGetLink->setText("Share");
    pmActions->setDefaultAction(btGetLink);
    for (QAction* a : {btOpenLock, btSave, btSaveLock, btSaveUnlock, btSaveShare}) a->setVisible(false);
  }
}

void TOpenSaveDialog::FolderViewDblClick() {
  const TItemInfo* item = SelectedItem();
  if (!item) return;
  // Files and other items reach btOkClick with different senders: the OK button for a file, the
  // list for anything else.
  if (item->Kind == fkFile)
    btOkClick(btOk);
  else
    btOkClick(FolderView);
}

void TOpenSaveDialog::FolderViewKeyUp(int Key) {
  // Return and Enter act like a double click.
  if (Key == Qt::Key_Return || Key == Qt::Key_Enter) FolderViewDblClick();
}

void TOpenSaveDialog::OpenItem(const TItemInfo& Item) {
  if (Item.Kind == fkFile) {
    // A file is passed to the transfer hook, when one is set.
    if (DialogHooks().UpDownLoadFile) DialogHooks().UpDownLoadFile(*this, true, laNone, false);
    return;
  }
  Folder.Id = Item.Id;
  Folder.Name = Item.Name;
  if (Item.Kind != fkFolder) return;
  OpenFolder(Item.Id);
  Folder.Name = Item.Name;
  // The address grows by the name as one segment. SetPath raises no change callback, as the bar's
  // tests check, so the folder is not opened a second time.
  spAddress->SetPath(spAddress->Path() + q(PathSegmentOf(Item.Name)) + "/");
}

// ---- Address bar --------------------------------------------------------------------------

void TOpenSaveDialog::spAddressPathChanged() { OpenUrl(s(spAddress->Path())); }

void TOpenSaveDialog::GetItems(const std::string& Url, std::vector<std::string>& ItemList) {
  // The menu's display path is turned into a remote path. The root needs no look-up and uses id 0.
  const std::string remote = DisplayToRemotePath(Url);
  std::string id = "0";
  if (remote != "/") {
    TFileInfo found;
    bool exists = false;
    // A failed look-up or listing leaves ItemList untouched. Names that are found are appended to
    // whatever it already held.
    if (!CloudControl->CheckPathExists(remote.substr(1), "0", found, exists) || !exists || found.Id.empty()) return;
    id = found.Id;
  }
  std::vector<TItemInfo> items;
  if (!CloudControl->GetFolderList(id, items, false)) return;
  for (const TItemInfo& item : items)
    if (item.Kind == fkFolder) ItemList.push_back(item.Name);
}

void TOpenSaveDialog::pmAddressPopup() {
  // The wait cursor covers the server reads made while the menu is built.
  WaitCursor wait;
  pmAddress->clear();
  // MenuLookup and the actions stay parallel: each action's tag is its index into MenuLookup.
  MenuLookup.clear();
  // The popup path is stored for the click handler, which runs after the bar has reset its own
  // state.
  FMenuPopupPath = spAddress->PopupPath();
  const QIcon folderIcon = ilAddress.Has(0) ? ilAddress.Icons[0] : QIcon();
  auto add = [&](const std::string& Caption, const std::string& Lookup, bool WithIcon) {
    QAction* a = pmAddress->addAction(MenuCaption(Caption));
    if (WithIcon) a->setIcon(folderIcon);
    const int tag = static_cast<int>(MenuLookup.size());
    MenuLookup.push_back(Lookup);
    connect(a, &QAction::triggered, this, [this, tag] { pmAddressClick(tag); });
  };
  // The first arrow lists the hidden segments nearest first, each with its full path up to that
  // point. For segments Cloud, Projects and 2024 with two hidden, it gives "Projects" for
  // "Cloud/Projects/", then "Cloud" for "Cloud/".
  if (FMenuPopupPath == kHomeFolder) {
    const QStringList segments = spAddress->Segments();
    const int hidden = std::min<int>(spAddress->PathOff(), static_cast<int>(segments.size()));
    for (int i = hidden - 1; i >= 0; --i) {
      std::string path;
      for (int j = 0; j <= i; ++j) path += s(segments.at(j)) + "/";
      add(s(segments.at(i)), path, true);
    }
    if (hidden > 0) pmAddress->addSeparator();
    // "*" marks the New Folder entry for the click handler.
    add("New Folder", "*", false);
    pmAddress->addSeparator();
    return;
  }
  std::vector<std::string> names;
  GetItems(s(FMenuPopupPath), names);
  for (std::string name : names) {
    // A trailing slash is dropped before the name is made into one segment.
    if (!name.empty() && name.back() == '/') name.pop_back();
    const std::string segment = PathSegmentOf(name);
    add(segment, segment, true);
  }
}

void TOpenSaveDialog::pmAddressClick(int Tag) {
  // Tags outside the current menu are ignored.
  if (Tag < 0 || Tag >= static_cast<int>(MenuLookup.size())) return;
  const std::string lookup = MenuLookup[static_cast<std::size_t>(Tag)];
  if (FMenuPopupPath == kHomeFolder) {
    if (lookup == "*") {
      CreateFolder();
      return;
    }
    spAddress->SetPath(q(lookup));
  } else {
    // The popup path ends in a slash, so the folder name is appended as the next segment.
    spAddress->SetPath(FMenuPopupPath + q(lookup));
  }
  // SetPath raises no change callback, so the folder is opened here.
  OpenUrl(s(spAddress->Path()));
}

// ---- New, rename, delete ------------------------------------------------------------------

void TOpenSaveDialog::CreateFolder() {
  TAttrForm form(this);
  form.ActionType = akCreateFolder;
  // The organization-folder box starts unchecked and can be ticked only when the user may create
  // such folders.
  form.ckOrgFold->setChecked(false);
  form.ckOrgFold->setEnabled(SessionSnapshot().UserInfo.CanCreateOrgFolder);
  if (form.exec() == QDialog::Accepted) {
    const std::string name = s(form.edName->text());
    CloudControl->SetStatusInfo(name);
    TItemInfo created;
    bool existed = false;
    // If the current folder has no id, the folder is created in the root.
    if (CloudControl->CreateFolder(name, Folder.Id.empty() ? "0" : Folder.Id, stGeneral, form.ckOrgFold->isChecked(),
                                   created, existed)) {
      if (existed) {
        platform::prompts()->message_box(s(client_ui::ApplicationTitle()),
                                         "The folder \"" + name + "\" already exists.",
                                         platform::MessageButtons::Ok, platform::MessageIcon::Information);
      } else {
        TItemInfo item;
        item.Id = created.Id;
        // The typed name is used when the server returns no name.
        item.Name = created.Name.empty() ? name : created.Name;
        item.LastWriteTime = created.LastWriteTime;
        item.Kind = fkFolder;
        // The new folder goes to the end unsorted, and also into the full list so that a later
        // filter change keeps it.
        Folder.Items.push_back(item);
        if (UnfilteredItems) UnfilteredItems->push_back(item);
        const int row = static_cast<int>(Folder.Items.size()) - 1;
        FolderView->SetItemCount(row + 1);
        FolderView->SelectItem(row);
      }
    }
  }
  EnableButtons();
}

void TOpenSaveDialog::btRenameClick() {
  const int row = FolderView->Selected();
  if (row < 0 || row >= static_cast<int>(Folder.Items.size())) return;
  // The row indexes the shown list, which may be filtered.
  TItemInfo& item = Folder.Items[static_cast<std::size_t>(row)];
  TAttrForm form(this);
  form.ActionType = item.Kind == fkFolder ? akRenameFolder : item.Kind == fkFile ? akRenameFile : akRenameGroup;
  form.edName->setText(q(item.Name));
  if (form.exec() == QDialog::Accepted) {
    const std::string name = s(form.edName->text());
    CloudControl->SetStatusInfo(item.Name);
    TItemInfo renamed;
    bool ok = false;
    // Items that are neither a folder nor a file are not renamed, since ok stays false.
    if (item.Kind == fkFolder)
      ok = CloudControl->RenameFolder(item.Id, name, "", renamed);
    else if (item.Kind == fkFile)
      ok = CloudControl->RenameFile(item.Id, name, "", "", false, renamed);
    if (ok) {
      const std::string newName = renamed.Name.empty() ? name : renamed.Name;
      // The full list holds its own copies, so the matching entry there, found by id and kind, is
      // renamed too.
      if (UnfilteredItems)
        for (TItemInfo& i : *UnfilteredItems)
          if (i.Id == item.Id && i.Kind == item.Kind) i.Name = newName;
      item.Name = newName;
      FolderView->UpdateItem(row);
    }
  }
  EnableButtons();
}

void TOpenSaveDialog::btDeleteClick() {
  const int row = FolderView->Selected();
  if (row < 0 || row >= static_cast<int>(Folder.Items.size())) return;
  // The item is copied, not referenced: the erase below would leave a reference dangling while the
  // erase_if lambda still reads its id and kind.
  const TItemInfo item = Folder.Items[static_cast<std::size_t>(row)];
  // Items of other kinds get no verb in the question and are never deleted, whatever the answer.
  std::string what = item.Kind == fkFolder ? "delete folder" : item.Kind == fkFile ? "delete file" : "";
  const std::string quoted = item.Name.empty() ? std::string() : " \"" + item.Name + "\"";
  const auto answer = platform::prompts()->message_box(s(client_ui::ApplicationTitle()),
                                                       "Are you sure you want to " + what + quoted + "?",
                                                       platform::MessageButtons::YesNo, platform::MessageIcon::Question);
  if (answer == platform::MessageResult::Yes && (item.Kind == fkFolder || item.Kind == fkFile)) {
    CloudControl->SetStatusInfo(quoted);
    const bool ok = item.Kind == fkFolder ? CloudControl->DeleteFolder(item.Id) : CloudControl->DeleteFile(item.Id);
    if (ok) {
      Folder.Items.erase(Folder.Items.begin() + row);
      if (UnfilteredItems)
        std::erase_if(*UnfilteredItems, [&](const TItemInfo& i) { return i.Id == item.Id && i.Kind == item.Kind; });
      FolderView->SetItemCount(static_cast<int>(Folder.Items.size()));
    }
  }
  EnableButtons();
}
