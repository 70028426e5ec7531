/*
 * Builds and runs the properties dialog of one remote item. Showing the dialog loads ItemId
 * through GetItemInfo, which fills the General page. Edits there set GeneralPageModified, and
 * Apply or OK sends them through RenameFile or RenameFolder. The Previous Versions page is visible
 * only for files and is read when it first becomes current. Open saves the selected version
 * through ChooseSaveFile and DownloadFile, and Delete removes it on the server and from
 * VersionList. Lock, unlock and a successful rename reload the item with GetItemInfo.
 */
#include "dialog/item_properties_form.h"

#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/ui/qxutils_dialogs.h"
#include "dialog/action_form_support.h"

#include <QFormLayout>
#include <QShowEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

QFrame* Line(QWidget* Parent) {
  auto* f = new QFrame(Parent);
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Sunken);
  return f;
}

// Only a string that parses fully as an integer counts: "1234" gives 1234, while "12a" and "" give
// 0, so an unreadable size shows as 0 bytes.
std::int64_t SizeValue(const std::string& Text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), v);
  return ec == std::errc() && end == Text.data() + Text.size() ? v : 0;
}

// "%.0n": thousands separators, no decimals.
std::string GroupedNumber(std::int64_t Value) {
  // Clears OmitGroupSeparator so the default locale groups digits, for example 1234567 as
  // 1,234,567 in an English locale.
  QLocale locale;
  locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
  return locale.toString(static_cast<qlonglong>(Value)).toStdString();
}

// One path component made from a server name: "/" and "\" become "_", control characters
// go, "." and ".." and an empty name become "version".
std::string PlainFileName(const std::string& Name) {
  // Bytes from 0x80 up are kept, so UTF-8 names pass through. "a/b\c" becomes "a_b_c", and ".."
  // becomes "version".
  std::string out;
  for (const char c : Name) {
    if (c == '/' || c == '\\') out += '_';
    else if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  if (out.empty() || out == "." || out == "..") out = "version";
  return out;
}

}  // namespace

// ItemId must be set before the dialog is shown, since showEvent loads it; the constructor itself
// makes no server call.
TItemPropForm::TItemPropForm(TTarvik& Client, QWidget* Owner) : QDialog(Owner), FClient(Client) {
  setWindowTitle("Item Properties");
  PageControl1 = new QTabWidget(this);
  tsGeneral = new QWidget;
  tsVersions = new QWidget;
  PageControl1->addTab(tsGeneral, "General");
  PageControl1->addTab(tsVersions, "Previous Versions");

  // General.
  FileIcon = new QLabel(tsGeneral);
  FileIcon->setFixedSize(32, 32);
  edName = new QLineEdit(tsGeneral);
  edDesc = new QLineEdit(tsGeneral);
  edTags = new QLineEdit(tsGeneral);
  edType = new QLabel(tsGeneral);
  edSize = new QLabel(tsGeneral);
  edCreated = new QLabel(tsGeneral);
  edModified = new QLabel(tsGeneral);
  edAccessed = new QLabel(tsGeneral);
  for (QLabel* l : {edType, edSize, edCreated, edModified, edAccessed})
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lbLocking = new QLabel("Locking:", tsGeneral);
  edLocking = new QLabel("This file is not locked.", tsGeneral);
  edLocking->setWordWrap(true);
  // Texts from the service (the lock holder's name) are shown as they are, never as markup.
  for (QLabel* l : {edType, edSize, edCreated, edModified, edAccessed, edLocking}) l->setTextFormat(Qt::PlainText);
  btLocking = new QPushButton("Lock", tsGeneral);

  auto* general = new QFormLayout(tsGeneral);
  general->addRow(FileIcon, edName);
  auto* descLabel = new QLabel("&Description:", tsGeneral);
  descLabel->setBuddy(edDesc);
  general->addRow(descLabel, edDesc);
  auto* tagsLabel = new QLabel("&Tags:", tsGeneral);
  tagsLabel->setBuddy(edTags);
  general->addRow(tagsLabel, edTags);
  general->addRow(Line(tsGeneral));
  general->addRow("Type:", edType);
  general->addRow("Size:", edSize);
  general->addRow(Line(tsGeneral));
  general->addRow("Created:", edCreated);
  general->addRow("Modified:", edModified);
  general->addRow("Accessed:", edAccessed);
  general->addRow(Line(tsGeneral));
  auto* locking = new QHBoxLayout;
  locking->addWidget(edLocking, 1);
  locking->addWidget(btLocking);
  general->addRow(lbLocking, locking);

  // Previous versions.
  lvVersions = new QTreeWidget(tsVersions);
  lvVersions->setRootIsDecorated(false);
  lvVersions->setHeaderLabels({"Name", "Date modified"});
  lvVersions->setColumnWidth(0, 236);
  lvVersions->setColumnWidth(1, 130);
  lvVersions->setSelectionMode(QAbstractItemView::SingleSelection);
  btVersionOpen = new QPushButton("&Open...", tsVersions);
  btVersionDelete = new QPushButton("&Delete", tsVersions);
  btVersionOpen->setEnabled(false);
  btVersionDelete->setEnabled(false);
  auto* versionButtons = new QHBoxLayout;
  versionButtons->addStretch();
  versionButtons->addWidget(btVersionOpen);
  versionButtons->addWidget(btVersionDelete);
  auto* versions = new QVBoxLayout(tsVersions);
  versions->addWidget(lvVersions, 1);
  versions->addLayout(versionButtons);

  btOk = new QPushButton("OK", this);
  btOk->setDefault(true);
  btCancel = new QPushButton("Cancel", this);
  btApply = new QPushButton("&Apply", this);
  btApply->setEnabled(false);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btOk);
  buttons->addWidget(btCancel);
  buttons->addWidget(btApply);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(PageControl1, 1);
  layout->addLayout(buttons);
  resize(380, 460);

  // FLoading is set while GetItemInfo fills these fields, so filling them does not count as an
  // edit and does not enable Apply.
  for (QLineEdit* e : {edName, edDesc, edTags})
    connect(e, &QLineEdit::textChanged, this, [this] {
      if (FLoading) return;
      GeneralPageModified = true;
      EnableButtons();
    });
  connect(btLocking, &QPushButton::clicked, this, [this] { btLockingClick(); });
  connect(btApply, &QPushButton::clicked, this, [this] { ApplyChanges(); });
  connect(btOk, &QPushButton::clicked, this, [this] {
    ApplyChanges();
    accept();
  });
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
  // The version list is read on the first switch to that page, and again on later switches while
  // the read keeps failing.
  connect(PageControl1, &QTabWidget::currentChanged, this, [this](int Index) {
    if (PageControl1->widget(Index) == tsVersions && !VersionPageLoaded) LoadVersions();
  });
  connect(lvVersions, &QTreeWidget::itemSelectionChanged, this, [this] {
    const bool selected = SelectedVersion() >= 0;
    btVersionOpen->setEnabled(selected);
    btVersionDelete->setEnabled(selected);
  });
  connect(btVersionOpen, &QPushButton::clicked, this, [this] { btVersionOpenClick(); });
  connect(btVersionDelete, &QPushButton::clicked, this, [this] { btVersionDeleteClick(); });

  // A replaceable std::function; btVersionOpenClick does nothing when it is empty.
  ChooseSaveFile = [this](const std::string& Title, std::string& FileName, const std::string& Filter,
                          const std::string& DefaultExt) {
    return ExecuteFileDialog(this, DefaultExt, Filter, false, nullptr, false, FileName, Title, {});
  };
  PageControl1->setCurrentIndex(0);
  action_forms::CenterOnMainForm(this, Owner);
}

void TItemPropForm::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // Only a programmatic show reloads the item. A show from the window system, such as restoring a
  // minimised window, is spontaneous and keeps the current fields.
  if (!Event->spontaneous()) GetItemInfo(ItemId);
}

void TItemPropForm::GetItemInfo(const std::string& FileId) {
  TFileInfo info;
  // On a failed read nothing below runs, so FileData and the fields keep their previous state.
  if (!FClient.GetFileInfo(FileId, true, info)) return;
  FileData = info;
  ItemId = FileData.Id;
  const bool isFolder = FileData.Kind == fkFolder;
  const bool isFile = FileData.Kind == fkFile;
  // Only items of kind fkFile get the versions page; folders and any other kind hide it.
  PageControl1->setTabVisible(PageControl1->indexOf(tsVersions), isFile);

  FLoading = true;
  FileIcon->setPixmap(ShellIcon(FileData.Name, true, isFolder).pixmap(32, 32));
  edName->setText(QString::fromStdString(FileData.Name));
  edDesc->setText(QString::fromStdString(FileData.Description));
  edTags->setText(QString::fromStdString(FileData.Tags));
  FLoading = false;
  // Tags are disabled for folders, since RenameFolder receives no tags.
  edTags->setEnabled(!isFolder);

  // This text is written for every kind first. A folder whose size is "0" or empty then gets
  // "(unknown)" instead, so a folder's nonzero size stays as computed.
  edSize->setText(QString::fromStdString(FormatByteSizeText(FileData.Size) + " (" +
                                         GroupedNumber(SizeValue(FileData.Size)) + " bytes)"));
  if (isFolder) {
    edType->setText("File Folder");
    if (FileData.Size == "0" || FileData.Size.empty()) edSize->setText("(unknown)");
  } else {
    edType->setText(QString::fromStdString(FileTypeName(FileData.Name)));
  }
  edCreated->setText(QString::fromStdString(FormatServerDateTimeLong(FileData.CreationTime)));
  edModified->setText(QString::fromStdString(FormatServerDateTimeLong(FileData.LastWriteTime)));
  edAccessed->setText(QString::fromStdString(FormatServerDateTimeLong(FileData.LastAccessTime)));

  // Locking applies to files only; for other kinds its label, text and button are hidden.
  lbLocking->setVisible(isFile);
  edLocking->setVisible(isFile);
  btLocking->setVisible(isFile);
  if (FileData.IsLocked) {
    edLocking->setText(
        QString::fromStdString("This file is locked by " + FileData.LockedUserName + " on " + FileData.LockedDate + "."));
    btLocking->setText("Unlock");
  } else {
    edLocking->setText("This file is not locked.");
    btLocking->setText("Lock");
  }

  // Reset after filling: the loaded values become the unedited state, and Apply turns off.
  GeneralPageModified = false;
  CanApplyChanges = false;
  btApply->setEnabled(false);
  setWindowTitle(QString::fromStdString(FileData.Name + " Properties"));
  update();
}

void TItemPropForm::EnableButtons() {
  CanApplyChanges = GeneralPageModified;
  btApply->setEnabled(CanApplyChanges);
}

void TItemPropForm::ApplyChanges() {
  // Without edits this only refreshes the Apply button, so OK with nothing changed makes no server
  // call.
  if (!GeneralPageModified) {
    EnableButtons();
    return;
  }
  const std::string name = edName->text().toStdString();
  // A name of only whitespace is refused with a warning. GeneralPageModified stays set, so typing
  // again re-enables Apply.
  if (action_forms::Trim(name).empty()) {
    action_forms::WarningBox("Name attribute cannot be empty.");
    CanApplyChanges = false;
    btApply->setEnabled(false);
    return;
  }
  TItemInfo renamed;
  bool ok = false;
  // Files send name, description and tags; folders send name and description only. The returned
  // record is not used here, and on success GetItemInfo reloads from the server instead.
  if (FileData.Kind != fkFolder)
    ok = FClient.RenameFile(FileData.Id, name, edDesc->text().toStdString(), edTags->text().toStdString(), false,
                            renamed);
  else
    ok = FClient.RenameFolder(FileData.Id, name, edDesc->text().toStdString(), renamed);
  if (ok) GetItemInfo(FileData.Id);
  GeneralPageModified = false;
  EnableButtons();
}

void TItemPropForm::btLockingClick() {
  // The outcome of the lock call is not checked; the reload below shows whatever state the server
  // now reports.
  if (FileData.IsLocked) FClient.UnlockFile(FileData.Id);
  else FClient.LockFile(FileData.Id);
  GetItemInfo(FileData.Id);
}

bool TItemPropForm::IsVersionsPageShown() const {
  return PageControl1->isTabVisible(PageControl1->indexOf(tsVersions));
}

void TItemPropForm::LoadVersions() {
  VersionList.clear();
  // The list is cleared first, so a failed read leaves the tree empty. VersionPageLoaded then
  // stays false, so the next switch to the page reads again.
  VersionPageLoaded = FClient.GetFileVersions(FileData.Id, VersionList);
  FillVersionRows();
  // Selecting the first row fires itemSelectionChanged, which enables Open and Delete.
  if (!VersionList.empty()) lvVersions->setCurrentItem(lvVersions->topLevelItem(0));
}

void TItemPropForm::FillVersionRows() {
  // Rows are rebuilt in VersionList order, so a row index is also the index into VersionList.
  lvVersions->clear();
  for (const TItemInfo& v : VersionList)
    lvVersions->addTopLevelItem(new QTreeWidgetItem(
        {QString::fromStdString(v.Name), QString::fromStdString(FormatServerDateTime(v.LastWriteTime))}));
}

int TItemPropForm::SelectedVersion() const {
  const auto selected = lvVersions->selectedItems();
  if (selected.isEmpty()) return -1;
  const int row = lvVersions->indexOfTopLevelItem(selected.front());
  // The bound check keeps a row the list does not hold from indexing VersionList.
  return row >= 0 && row < static_cast<int>(VersionList.size()) ? row : -1;
}

void TItemPropForm::btVersionDeleteClick() {
  const int row = SelectedVersion();
  if (row < 0) return;
  const TItemInfo version = VersionList[row];
  if (!action_forms::Confirm("Would you like to delete version " + version.Name + "?")) return;
  if (!FClient.DeleteFile(version.Id)) return;
  // After a successful delete the entry is removed locally, not re-read from the server.
  VersionList.erase(VersionList.begin() + row);
  FillVersionRows();
  VersionPageModified = true;
  EnableButtons();
}

TItemPropForm::TVersionSave TItemPropForm::VersionSaveChoice(const std::string& VersionName) {
  TVersionSave s;
  // Traced with "report.v2.docx": ext is ".docx", upper is "DOCX", the filter is "DOCX Files
  // (*.docx*)|*.docx|" and DefaultExt is "DOCX". A name without a dot keeps an empty filter and
  // extension.
  s.FileName = PlainFileName(VersionName);
  const auto dot = s.FileName.rfind('.');
  if (dot == std::string::npos) return s;
  const std::string ext = s.FileName.substr(dot);  // with its dot
  std::string upper = ext.substr(1);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  s.Filter = upper + " Files (*" + ext + "*)|*" + ext + "|";
  s.DefaultExt = upper;
  if (ext.find(')') != std::string::npos) s.FileName += ext;
  return s;
}

void TItemPropForm::btVersionOpenClick() {
  const int row = SelectedVersion();
  if (row < 0) return;
  const TItemInfo version = VersionList[row];
  const TVersionSave choice = VersionSaveChoice(version.Name);
  std::string target = choice.FileName;
  // target starts as the proposed name and holds the chosen path when the dialog returns true; a
  // cancelled or missing dialog downloads nothing.
  if (!ChooseSaveFile || !ChooseSaveFile("Save As", target, choice.Filter, choice.DefaultExt)) return;
  // Passes the version's name to the client's status before the download starts.
  FClient.SetStatusInfo(version.Name);
  // The client's progress handling reports the outcome.
  FClient.DownloadFile(version.Id, target, "", false, laNone, false);
}
