/*
 * A cloud search window that opens as a compact box near the pointer, runs a paged server search
 * for the typed text and turns into a tall, sizeable result list once anything is found. Results
 * are held in Folder, ordered by SortItems through CompareSearchItems and drawn row by row through
 * FolderView's OnData callback. The context menu acts on the selected item: it opens the item or
 * its folder through the mounted drive that shows it (CloudPathToLocal over what FDrives reports),
 * downloads it or opens a share-link form.
 */
#include "drive/search_form.h"

#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_drive.h"
#include "client/tarvik_api_session.h"
#include "client/ui/cloud_list_view.h"
#include "client/ui/qxutils_dialogs.h"
#include "drive/drive.h"
#include "drive/drive_progress_form.h"
#include "drive/drive_share_link_form.h"
#include "platform/prompts.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

constexpr const char* kCaption = "Cloud Search";

QString q(const std::string& s) { return QString::fromStdString(s); }

// Splits on both backslash and "/" and drops empty parts; the appended backslash flushes the last
// part, so \Docs//a.txt gives {"Docs", "a.txt"} and an empty path gives none.
std::vector<std::string> Components(const std::string& Path) {
  std::vector<std::string> out;
  std::string part;
  for (char c : Path + "\\") {
    if (c == '\\' || c == '/') {
      if (!part.empty()) out.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return out;
}

// The whole text must be a number: "1024" gives 1024, while "12 KB", an empty text or an
// overflowing value give 0.
std::int64_t SizeOf(const std::string& Text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
  return error == std::errc() && end == Text.data() + Text.size() ? value : 0;
}

// From the last dot on, dot included: "a.tar.gz" gives ".gz", and a name without a dot gives an
// empty string.
std::string ExtensionOf(const std::string& Name) {
  auto dot = Name.find_last_of('.');
  return dot == std::string::npos ? std::string() : Name.substr(dot);
}

// The screen under the pointer, else the primary screen, else a 1024 by 768 rectangle.
QRect WorkArea() {
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

}  // namespace

// Nullopt when no drive covers the path, when the chosen drive has an empty MountFolder, or when
// the rest climbs above the drive's folder or holds a NUL.
std::optional<std::string> CloudPathToLocal(const std::vector<TSearchDrive>& Drives, const std::string& CloudPath) {
  const std::vector<std::string> path = Components(CloudPath);
  const TSearchDrive* taken = nullptr;
  std::vector<std::string> folder;
  // The first drive whose cloud folder is a whole-component prefix of the path wins: \Docs matches
  // \Docs\a but not \Docsx\a. A root drive (cloud folder under two characters) is only the
  // fallback, and a later root drive replaces an earlier one.
  for (const auto& drive : Drives) {
    std::vector<std::string> own = Components(drive.CloudFolder);
    if (drive.CloudFolder.size() < 2) {
      taken = &drive;  // the account's root: the candidate while no folder matches
      folder.clear();
      continue;
    }
    if (own.size() <= path.size() && std::equal(own.begin(), own.end(), path.begin())) {
      taken = &drive;
      folder = std::move(own);
      break;
    }
  }
  if (!taken || taken->MountFolder.empty()) return std::nullopt;
  // The rest below the drive's folder, with "." and ".." resolved inside it.
  std::vector<std::string> rest;
  for (std::size_t i = folder.size(); i < path.size(); ++i) {
    const std::string& name = path[i];
    if (name == ".") continue;
    if (name == "..") {
      // A ".." at the drive's own folder would leave the mount folder, so the path is refused
      // rather than clamped.
      if (rest.empty()) return std::nullopt;
      rest.pop_back();
      continue;
    }
    if (name.find('\0') != std::string::npos) return std::nullopt;
    rest.push_back(name);
  }
  // Trailing slashes are cut, keeping at least one character, then each part joins with "/": drive
  // \Docs on "/mnt/d/" and path \Docs\x\..\a.txt give rest {"a.txt"} and "/mnt/d/a.txt".
  std::string local = taken->MountFolder;
  while (local.size() > 1 && local.back() == '/') local.pop_back();
  for (const auto& name : rest) local += "/" + name;
  return local;
}

// Folders come before files; within a kind, names compare by CompareTextLogical, clamped to -1, 0
// or 1. Descending negates this base, so files come first.
int CompareSearchItems(const TItemInfo& L, const TItemInfo& R, int SortColumn, bool SortAscending) {
  const bool lFile = L.Kind != fkFolder, rFile = R.Kind != fkFolder;
  int base;
  if (lFile == rFile) {
    base = CompareTextLogical(L.Name, R.Name);
    base = base < 0 ? -1 : base > 0 ? 1 : 0;
  } else {
    base = lFile ? 1 : -1;
  }
  if (!SortAscending) base = -base;
  if (SortColumn == 0) return base;
  int result = base;
  // Other columns still put a folder before a file before the direction is applied. Equal dates
  // give 0, which leaves stable_sort's order. Sizes count only between two files whose size texts
  // differ, compared as numbers through SizeOf; any other case keeps base.
  if (lFile != rFile) {
    result = lFile ? 1 : -1;
  } else if (SortColumn == 1) {
    const int c = QString::compare(q(L.LastWriteTime), q(R.LastWriteTime), Qt::CaseInsensitive);
    result = c < 0 ? -1 : c > 0 ? 1 : 0;
  } else if (SortColumn == 2 && lFile && L.Size != R.Size) {
    const std::int64_t a = SizeOf(L.Size), b = SizeOf(R.Size);
    result = a < b ? -1 : a > b ? 1 : 0;
  }
  return SortAscending ? result : -result;
}

// Paints Accent over white by its alpha: each channel becomes alpha/255 × channel + 255 − alpha,
// rounded. Alpha 255 keeps the colour, alpha 128 turns a 0 channel into 127, and alpha 0 gives
// white, which is replaced by Highlight so the band never matches the white box inside it.
QColor SearchBandColor(const QColor& Accent, const QColor& Highlight) {
  const int alpha = Accent.alpha();
  auto blend = [alpha](int channel) {
    return static_cast<int>(std::lround(alpha / 255.0 * channel + 255 - alpha));
  };
  QColor out(blend(Accent.red()), blend(Accent.green()), blend(Accent.blue()));
  return out == QColor(Qt::white) ? Highlight : out;
}

// Serves both Open and Show in folder, so it receives files and folders alike.
std::function<bool(const std::string& Path)> TCloudSearchForm::OpenHook = [](const std::string& Path) {
  return ShellOpen(Path);
};

// Offers Name as the file name and passes its extension along; nullopt when the dialog is
// declined, otherwise the chosen path.
std::function<std::optional<std::string>(QWidget* Owner, const std::string& Name)> TCloudSearchForm::SaveDialogHook =
    [](QWidget* Owner, const std::string& Name) -> std::optional<std::string> {
  std::string fileName = Name;
  std::string ext = ExtensionOf(Name);
  if (!ExecuteFileDialog(Owner, ext, "All Files (*.*)|*.*", false, nullptr, false, fileName, "Save As", {}))
    return std::nullopt;
  return fileName;
};

// The strings are copied, so the result does not follow later mounts; SelectedLocalPath asks again
// for each action.
std::vector<TSearchDrive> TCloudSearchForm::DrivesOf(const std::vector<TDrive*>& Drives) {
  std::vector<TSearchDrive> out;
  for (const TDrive* drive : Drives) {
    TSearchDrive d;
    d.Letter = drive->DriveLetter();
    // A mounted drive's folder as mounted (the user's name filled in).
    d.CloudFolder = drive->IsMounted() ? drive->CloudFolder() : drive->DriveFolder();
    d.MountFolder = drive->MountFolder();
    out.push_back(std::move(d));
  }
  return out;
}

TCloudSearchForm::TCloudSearchForm(std::function<std::vector<TSearchDrive>()> Drives, QWidget* Owner)
    : QWidget(Owner, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint |
                         Qt::MSWindowsFixedSizeDialogHint),
      FDrives(std::move(Drives)) {
  setObjectName(QStringLiteral("TCloudSearchForm"));
  // Closing deletes the form, so a close from changeEvent ends it for good.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromLatin1(kCaption));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  SearchPanel = new QFrame(this);
  SearchPanel->setObjectName(QStringLiteral("SearchPanel"));
  SearchPanel->setAutoFillBackground(true);
  QPalette band = SearchPanel->palette();
  const QColor highlight = palette().color(QPalette::Highlight);
  // The desktop's accent colour stands for the window colorization colour.
  band.setColor(QPalette::Window, SearchBandColor(highlight, highlight));
  SearchPanel->setPalette(band);
  auto* bandLayout = new QHBoxLayout(SearchPanel);
  bandLayout->setContentsMargins(8, 8, 8, 8);
  PanelBox = new QFrame(SearchPanel);
  PanelBox->setObjectName(QStringLiteral("PanelBox"));
  PanelBox->setAutoFillBackground(true);
  QPalette white = PanelBox->palette();
  white.setColor(QPalette::Window, Qt::white);
  PanelBox->setPalette(white);
  auto* boxLayout = new QHBoxLayout(PanelBox);
  boxLayout->setContentsMargins(2, 2, 2, 2);
  SearchBox = new QLineEdit(PanelBox);
  SearchBox->setObjectName(QStringLiteral("SearchBox"));
  SearchBox->setPlaceholderText(QStringLiteral("Type here to search in the cloud"));
  QFont font = SearchBox->font();
  font.setPointSize(12);
  SearchBox->setFont(font);
  SearchBox->setMinimumHeight(SearchBox->sizeHint().height() + 4);
  SearchBox->setMinimumWidth(320);
  QAction* search = SearchBox->addAction(style()->standardIcon(QStyle::SP_FileDialogContentsView),
                                         QLineEdit::TrailingPosition);
  connect(search, &QAction::triggered, this, [this] { SearchBoxInvokeSearch(); });
  connect(SearchBox, &QLineEdit::returnPressed, this, [this] { SearchBoxInvokeSearch(); });
  SearchAni = new QProgressBar(PanelBox);
  SearchAni->setObjectName(QStringLiteral("SearchAni"));
  // A 0 to 0 range makes the bar a busy indicator, shown only while a page loads.
  SearchAni->setRange(0, 0);
  SearchAni->setMaximumWidth(40);
  SearchAni->setTextVisible(false);
  SearchAni->hide();
  boxLayout->addWidget(SearchBox, 1);
  boxLayout->addWidget(SearchAni);
  bandLayout->addWidget(PanelBox);
  layout->addWidget(SearchPanel);

  FolderView = new TCloudListView(this);
  FolderView->setObjectName(QStringLiteral("FolderView"));
  FolderView->AddColumn(QStringLiteral("Name"), 342);
  FolderView->AddColumn(QStringLiteral("Date modified"), 160);
  FolderView->AddColumn(QStringLiteral("Size"), 100, 0, Qt::AlignRight);
  FolderView->SetViewStyle(vsTile);
  FolderView->OnData = [this](int Row, TListItemData& Item) { FolderViewData(Row, Item); };
  FolderView->OnColumnClick = [this](int Column) { FolderViewColumnClick(Column); };
  FolderView->OnDblClick = [this] { FolderViewDblClick(); };
  FolderView->OnKeyUp = [this](int Key) { FolderViewKeyUp(Key); };
  FolderView->hide();
  layout->addWidget(FolderView, 1);

  pmFileItem = new QMenu(this);
  pmFileItem->setObjectName(QStringLiteral("pmFileItem"));
  mnOpen = pmFileItem->addAction(QStringLiteral("Open"));
  mnOpen->setObjectName(QStringLiteral("mnOpen"));
  QFont bold = mnOpen->font();
  bold.setBold(true);
  mnOpen->setFont(bold);  // the default item
  mnDownload = pmFileItem->addAction(QStringLiteral("&Download"));
  mnDownload->setObjectName(QStringLiteral("mnDownload"));
  pmFileItem->addSeparator();
  mnGetShareLink = pmFileItem->addAction(QStringLiteral("Get &share link"));
  mnGetShareLink->setObjectName(QStringLiteral("mnGetShareLink"));
  pmFileItem->addSeparator();
  mnShowInFolder = pmFileItem->addAction(QStringLiteral("Sho&w in folder"));
  mnShowInFolder->setObjectName(QStringLiteral("mnShowInFolder"));
  connect(pmFileItem, &QMenu::aboutToShow, this, [this] { pmFileItemPopup(); });
  connect(mnOpen, &QAction::triggered, this, [this] { mnOpenClick(); });
  connect(mnDownload, &QAction::triggered, this, [this] { mnDownloadClick(); });
  connect(mnGetShareLink, &QAction::triggered, this, [this] { mnGetShareLinkClick(); });
  connect(mnShowInFolder, &QAction::triggered, this, [this] { mnShowInFolderClick(); });
  // Right-click pops pmFileItem up at the click point; pmFileItemPopup adjusts its items just
  // before it shows.
  FolderView->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(FolderView, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& At) { pmFileItem->popup(FolderView->mapToGlobal(At)); });

  pnShowMore = new QFrame(this);
  pnShowMore->setObjectName(QStringLiteral("pnShowMore"));
  auto* more = new QHBoxLayout(pnShowMore);
  lbShowMore = new QLabel(QStringLiteral(" More items available."), pnShowMore);
  lbShowMore->setObjectName(QStringLiteral("lbShowMore"));
  btShowMore = new QPushButton(QStringLiteral("Show more"), pnShowMore);
  btShowMore->setObjectName(QStringLiteral("btShowMore"));
  btShowMore->setToolTip(QStringLiteral("Show more items."));
  btShowMore->setFlat(true);
  QFont red = btShowMore->font();
  red.setBold(true);
  btShowMore->setFont(red);
  btShowMore->setStyleSheet(QStringLiteral("color: red"));
  more->addWidget(lbShowMore);
  more->addStretch();
  more->addWidget(btShowMore);
  connect(btShowMore, &QPushButton::clicked, this, [this] { btShowMoreClick(); });
  pnShowMore->hide();
  layout->addWidget(pnShowMore);

  // The compact box: fixed size, within the work area.
  adjustSize();
  // Clamped to the work area and fixed in size, the box stays that size until ShowResults lifts
  // the limits.
  const QRect work = WorkArea();
  QSize size = sizeHint();
  if (size.width() > work.width()) size.setWidth(work.width());
  if (size.height() > work.height()) size.setHeight(work.height());
  setFixedSize(size);
  SetPosition();
}

TCloudSearchForm::~TCloudSearchForm() = default;

// Left is pointer x − 8, pulled back so the right edge stays in the work area but never past its
// left edge: with a work area of 0..1919, width 400 and pointer x 1900, left becomes 1520. Top is
// pointer y − 48, not below 0.
void TCloudSearchForm::SetPosition() {
  const QRect work = WorkArea();
  const QPoint pointer = QCursor::pos();
  int left = pointer.x() - 8;
  if (left + width() > work.right() + 1) left = work.right() + 1 - width();
  if (left < work.left()) left = work.left();
  const int top = std::max(0, pointer.y() - 48);
  move(left, top);
}

void TCloudSearchForm::ShowItself() {
  show();
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
}

void TCloudSearchForm::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  // Repositions on show only while compact and idle, so the result window keeps its place.
  if (FCompact && !Processing) SetPosition();
}

void TCloudSearchForm::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  update();
}

// The box must have been active once before a deactivation can close it; FInMessage keeps the
// form's own message box, which takes activation, from closing it.
void TCloudSearchForm::changeEvent(QEvent* Event) {
  QWidget::changeEvent(Event);
  if (Event->type() != QEvent::ActivationChange) return;
  if (isActiveWindow()) {
    FWasActive = true;
  } else if (FWasActive && FCompact && !Processing && !FInMessage && isVisible()) {
    close();  // the compact box goes when the user looks elsewhere
  }
}

void TCloudSearchForm::ShowMessage(const std::string& Text) {
  FInMessage = true;
  platform::prompts()->message_box(kCaption, Text, platform::MessageButtons::Ok, platform::MessageIcon::Information);
  FInMessage = false;
}

// Runs one page from StartItem. On the first page the user info is fetched when the session holds
// no user id, and the account's full-text setting is read into SearchContents, which later pages
// reuse. TotalCount changes only on success; on failure Status gets the client's last status.
bool TCloudSearchForm::RunSearch(std::int64_t StartItem, std::int64_t& PageCount, std::string& Status) {
  TTarvik client;
  if (StartItem == 0) {
    bool known;
    {
      known = !LockSession()->UserInfo.Id.empty();
    }
    if (!known) client.GetUserInfo(false);
    SearchContents = LockSession()->UserInfo.Integrations.FullText;
  }
  std::int64_t total = Folder.TotalCount;
  const bool ok = client.SearchFilesByFilter({}, SearchFor, {}, {}, {}, {}, bsEmpty, bsEmpty, bsEmpty, true,
                                             SearchContents, false, stAllWords, Folder.Items, StartItem, PageCount,
                                             total);
  if (ok) Folder.TotalCount = total;
  else Status = client.LastStatus();
  return ok;
}

// The trimmed text replaces SearchFor, and the old results and counts are cleared before the first
// page so no earlier item mixes in. A first page of 0 items means no match.
void TCloudSearchForm::SearchBoxInvokeSearch() {
  SearchFor = SearchBox->text().trimmed().toStdString();
  if (SearchFor.empty()) {
    ShowMessage("Please enter some text to search for.");
    return;
  }
  SearchAni->show();
  Folder.Items.clear();
  Folder.ItemsCount = 0;
  Folder.TotalCount = 0;
  FolderView->SetItemCount(0);
  std::int64_t page = 0;
  std::string status;
  const bool ok = RunSearch(0, page, status);
  if (ok) Folder.ItemsCount = page;
  if (ok && page == 0) ShowMessage("No items match your search.");
  else if (!ok) ShowMessage(status);
  ShowResults();
  SearchAni->hide();
}

void TCloudSearchForm::ShowResults() {
  // Show more stays visible while both the items held and the items fetched are fewer than the
  // server's total.
  pnShowMore->setVisible(!Folder.Items.empty() &&
                         static_cast<std::int64_t>(Folder.Items.size()) < Folder.TotalCount &&
                         Folder.ItemsCount < Folder.TotalCount);
  SortItems();
  FolderView->SetItemCount(static_cast<int>(Folder.Items.size()));
  // Without items the box stays compact.
  if (Folder.Items.empty()) return;
  FolderView->SelectItem(0);
  if (!FCompact) return;
  // The box becomes the result window: sizeable, at the top, as high as the work area.
  FCompact = false;
  const int bandWidth = SearchPanel->width();
  FolderView->show();
  // setWindowFlags hides the widget, hence the show() at the end; the width is at least the band's
  // width plus 6.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::WindowMinMaxButtonsHint);
  setMinimumSize(0, 0);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  SearchPanel->layout()->setContentsMargins(1, 8, 1, 8);
  const QRect work = WorkArea();
  setGeometry(x(), work.top(), std::max(width(), bandWidth + 6), work.height());
  show();
}

// Fetches the next page from ItemsCount. A failed page leaves the count as it was, and its status
// is not shown. The button stays disabled while the page loads.
void TCloudSearchForm::btShowMoreClick() {
  btShowMore->setEnabled(false);
  SearchAni->show();
  Processing = true;
  std::int64_t page = 0;
  std::string status;
  if (RunSearch(Folder.ItemsCount, page, status)) Folder.ItemsCount += page;
  pnShowMore->setVisible(!Folder.Items.empty() && Folder.ItemsCount < Folder.TotalCount);
  SortItems();
  FolderView->SetItemCount(static_cast<int>(Folder.Items.size()));
  FolderView->Invalidate();
  btShowMore->setEnabled(true);
  SearchAni->hide();
}

void TCloudSearchForm::SortItems() {
  // stable_sort keeps the server's order among items that compare equal.
  std::stable_sort(Folder.Items.begin(), Folder.Items.end(), [this](const TItemInfo& L, const TItemInfo& R) {
    return CompareSearchItems(L, R, SortColumn, SortAscending) < 0;
  });
}

// Called by the list for each row it draws; out-of-range rows are left as they came, and folders
// show no size.
void TCloudSearchForm::FolderViewData(int Row, TListItemData& Item) {
  if (Row < 0 || Row >= static_cast<int>(Folder.Items.size())) return;
  const TItemInfo& item = Folder.Items[static_cast<std::size_t>(Row)];
  Item.Caption = q(item.Name);
  const bool isFolder = item.Kind == fkFolder;
  Item.SubItems = {q(FormatServerDateTime(item.LastWriteTime)), isFolder ? QString() : q(FormatKBSizeText(item.Size))};
  Item.ImageIndex = FolderView->GetImageIndex(ExtensionOf(item.Name), isFolder);
}

// Each column stores the direction for its next click: a click sorts with the stored value and
// stores its opposite, so repeated clicks on one column alternate.
void TCloudSearchForm::FolderViewColumnClick(int Column) {
  if (Column < 0 || Column > 2) return;
  SortColumn = Column;
  SortAscending = FColumnNextAscending[static_cast<std::size_t>(Column)];
  FColumnNextAscending[static_cast<std::size_t>(Column)] = !SortAscending;
  SortItems();
  FolderView->Invalidate();
}

void TCloudSearchForm::FolderViewDblClick() { mnOpenClick(); }

void TCloudSearchForm::FolderViewKeyUp(int Key) {
  if (Key == Qt::Key_Return || Key == Qt::Key_Enter) FolderViewDblClick();
}

// Only Download and Share link depend on a selection; Open and Show in folder stay and do nothing
// without one, since SelectedLocalPath then returns nullopt.
void TCloudSearchForm::pmFileItemPopup() {
  const bool selected = FolderView->Selected() >= 0;
  mnDownload->setEnabled(selected);
  mnGetShareLink->setVisible(selected);
}

// With no FDrives callback no drive matches, so the result is nullopt; server "/" become
// backslashes before the mapping.
std::optional<std::string> TCloudSearchForm::SelectedLocalPath() const {
  const int row = FolderView->Selected();
  if (row < 0 || row >= static_cast<int>(Folder.Items.size())) return std::nullopt;
  std::string path = Folder.Items[static_cast<std::size_t>(row)].FullName;
  std::replace(path.begin(), path.end(), '/', '\\');
  return CloudPathToLocal(FDrives ? FDrives() : std::vector<TSearchDrive>{}, path);
}

void TCloudSearchForm::mnOpenClick() {
  const auto local = SelectedLocalPath();
  // An item that no mounted drive shows does nothing; the wait cursor covers only the open call.
  if (!local) return;
  QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  OpenHook(*local);
  QApplication::restoreOverrideCursor();
}

void TCloudSearchForm::mnShowInFolderClick() {
  const auto local = SelectedLocalPath();
  if (!local) return;
  // Linux file managers share no way to select an item: its folder opens.
  const auto cut = local->find_last_of('/');
  OpenHook(cut == std::string::npos || cut == 0 ? std::string("/") : local->substr(0, cut));
}

void TCloudSearchForm::mnDownloadClick() {
  const int row = FolderView->Selected();
  if (row < 0 || row >= static_cast<int>(Folder.Items.size())) return;
  // The item is copied before the save dialog runs. The progress form is made once, then shown as
  // a separate window centred on the primary screen, attached to the client for the download and
  // detached afterwards.
  const TItemInfo item = Folder.Items[static_cast<std::size_t>(row)];
  const auto target = SaveDialogHook(this, item.Name);
  if (!target) return;
  if (!FProgress) FProgress = new TFileProgressForm(this);
  FProgress->setWindowFlag(Qt::Window);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    FProgress->move(screen->availableGeometry().center() - FProgress->rect().center());
  TTarvik client;
  FProgress->Attach(client);
  client.SetStatusInfo(item.Name);
  client.DownloadFile(item.Id, *target, {}, false, laNone, true);
  FProgress->Detach();
}

void TCloudSearchForm::mnGetShareLinkClick() {
  const int row = FolderView->Selected();
  if (row < 0 || row >= static_cast<int>(Folder.Items.size())) return;
  const TItemInfo& item = Folder.Items[static_cast<std::size_t>(row)];
  // The share form gets a copy of the session's user info and no parent, so it is a window of its
  // own.
  TUserInfo policy = LockSession()->UserInfo;
  auto* share = new TFileShareLinkForm(nullptr, item.Id, item.Name, true, policy);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    share->move(screen->availableGeometry().center() - share->rect().center());
  share->show();
}
