// The open/save dialog's construction, start modes, buttons, view style and closing.
#include "dialog/velmodialog_form.h"

#include "client/ascii_text.h"
#include "client/qxutils.h"
#include "client/tarvik_api_session.h"
#include "client/tarvik_api_settings.h"
#include "client/ui/about_form.h"
#include "client/ui/cloud_list_view.h"
#include "client/ui/form_support.h"
#include "client/ui/qxutils_dialogs.h"
#include "client/ui/smart_button.h"
#include "client/velmoapps_common.h"
#include "dialog/dialog_hooks.h"
#include "dialog/local_names.h"
#include "dialog/progress_form.h"
#include "dialog/smart_path.h"
#include "platform/messages.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>

using client_ui::q;
using client_ui::s;

// The order of these entries is the order of cbType's items, so a filter index from the command
// line picks an entry by its position.
const std::array<const char*, kTypeFilterCount> kTypeFilters = {
    "All Files (*.*)",
    "Microsoft Word Documents (*.doc; *.doc*; *.dot; *.rtf)",
    "Microsoft Excel Spreadsheets (*.xl*; *.xls; *.xla; *.xlt; *.xlm; *.xlc; *.xlw)",
    "Microsoft PowerPoint Presentations (*.ppt*; *.pps*, *.pot*)",
    "Microsoft Outlook Files (*.msg; *.oft; *.ics;*.vcs; *.pst)",
    "Microsoft Access Files (*.accdb; *.mdb)",
    "Microsoft Publisher Files (*.pub)",
    "OpenOffice.org Text Documents (*.odt; *.ott; *.sxw; *.stw; *.sdw; *.vor; *.rtf; *.doc; *.dot)",
    "OpenOffice.org Spreadsheets (*.ods; *.ots; *.sxc; *.stc; *.sdc; *.vor; *.xls; *.xlw; *.xlt)",
    "OpenOffice.org Presentations (*.odp; *.otp; *.sxi; *.sti; *.sda; *.sdd; *.sdp; *.vor; *.ppt; *.pps; *.pot)",
    "OpenOffice.org Drawings (*.odg; *.otg; *.sxd; *.std; *.sda; *.sdd; *.sgv; *.sgf; *.vor; *.jpg; *.jpeg; *.png; "
    "*.bmp)",
    "ODF Database (*.odb)",
    "ODF Formula (*.odf; *.sxm; *.mml)",
};

namespace {

// The extension with its dot ("" without), from the last "." of the last path component.
std::string ExtractFileExt(const std::string& Name) {
  const auto slash = Name.find_last_of("/\\");
  const auto dot = Name.find_last_of('.');
  // A dot before the last separator belongs to a folder, so "a.b/c" gives "". "dir/file.txt" gives
  // ".txt", and a trailing dot as in "memo." gives just ".".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return Name.substr(dot);
}

// Returns the text after the last "/" or "\", for example "C:\\t\\a.doc" gives "a.doc". It returns
// the whole string when there is no separator, and "" when the path ends in one.
std::string ExtractFileName(const std::string& Path) {
  const auto slash = Path.find_last_of("/\\");
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Cuts the old extension's length off the end and appends Ext, so ("a.doc", ".pdf") gives "a.pdf"
// and an empty Ext strips it: "a.doc" gives "a".
std::string ChangeFileExt(const std::string& Name, const std::string& Ext) {
  const std::string old = ExtractFileExt(Name);
  return Name.substr(0, Name.size() - old.size()) + Ext;
}

QIcon StyleIcon(QStyle::StandardPixmap Which) { return QApplication::style()->standardIcon(Which); }

}  // namespace

// ---- TNameValueList ----------------------------------------------------------------------

std::string TNameValueList::Value(const std::string& Name) const {
  // A linear search that returns the first matching value. An absent name gives "", the same as a
  // name stored with an empty value.
  for (const auto& [n, v] : FItems)
    if (n == Name) return v;
  return {};
}

void TNameValueList::SetValue(const std::string& Name, const std::string& Value) {
  // An existing name is updated in place, keeping the list's order; a new name is appended at the
  // end.
  for (auto& [n, v] : FItems)
    if (n == Name) {
      v = Value;
      return;
    }
  FItems.emplace_back(Name, Value);
}

void TNameValueList::Remove(const std::string& Name) {
  // Removes every entry with this name, including duplicates that SetText may have kept.
  std::erase_if(FItems, [&](const auto& item) { return item.first == Name; });
}

// Replaces the whole list. Lines split at "\n" with a trailing "\r" dropped, and blank lines are
// skipped. The name runs up to the first "=", so "b=x=y" gives ("b", "x=y"), and a line without
// "=" gives a name with an empty value. Duplicate names are all kept, so Value sees the first one.
void TNameValueList::SetText(const std::string& Text) {
  FItems.clear();
  std::size_t start = 0;
  while (start < Text.size()) {
    std::size_t end = Text.find('\n', start);
    if (end == std::string::npos) end = Text.size();
    std::string line = Text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      const auto eq = line.find('=');
      if (eq == std::string::npos)
        FItems.emplace_back(line, "");
      else
        FItems.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    // When no newline remains, end equals the size, so this step ends the loop.
    start = end + 1;
  }
}

std::string TNameValueList::Text() const {
  std::string text;
  // Each pair is followed by CRLF, the last one too; an empty value is written as "name=".
  for (const auto& [n, v] : FItems) text += n + "=" + v + "\r\n";
  return text;
}

// ---- Creation ----------------------------------------------------------------------------

TOpenSaveDialog::TOpenSaveDialog(const TDialogCommandLine& CommandLine_, QWidget* Parent)
    : QWidget(Parent), CommandLine(CommandLine_) {
  // Closing does not delete the dialog; its lifetime stays with whoever created it.
  setAttribute(Qt::WA_DeleteOnClose, false);
  // The controls must exist before FormCreate, which configures and shows them.
  BuildControls();
  FormCreate();
}

TOpenSaveDialog::~TOpenSaveDialog() {
  // Hidden while the listing its list view reads still exists (QWidget's own destructor
  // would hide it after the members are gone).
  hide();
  // FormDestroy runs only once, so if closeEvent already saved the settings, nothing is written
  // again here.
  FormDestroy();
  // CloudControl is null when the attach-file picker was cancelled during FormCreate, because
  // setup returned before the client was made.
  if (CloudControl) CloudControl->Stop();
}

void TOpenSaveDialog::BuildControls() {
  // This is the starting size; FormCreate later centres the window and clamps it to the screen's
  // work area.
  resize(764, 501);
  setMinimumSize(300, 300);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

  // ilImages indices: 0 is the address bar's root picture (FormCreate replaces it with the window
  // icon), 1 refresh, 2 sign-in, 3 help.
  ilImages.Size = QSize(16, 16);
  ilImages.Icons = {StyleIcon(QStyle::SP_DriveNetIcon), StyleIcon(QStyle::SP_BrowserReload),
                    StyleIcon(QStyle::SP_DialogApplyButton), StyleIcon(QStyle::SP_DialogHelpButton)};
  ilViewStyle.Size = QSize(20, 20);
  // Positions match the view style numbers 0..4, because the handlers call SetImageIndex with the
  // style value itself.
  ilViewStyle.Icons = {StyleIcon(QStyle::SP_FileDialogContentsView), StyleIcon(QStyle::SP_FileDialogListView),
                       StyleIcon(QStyle::SP_FileDialogListView), StyleIcon(QStyle::SP_FileDialogDetailedView),
                       StyleIcon(QStyle::SP_FileDialogInfoView)};

  // Toolbar: the address bar with the refresh button, then the buttons.
  spToolbar = new QWidget(this);
  // The fixed height holds the two toolbar rows: the address row and the button row.
  spToolbar->setFixedHeight(70);
  spAddress = new TSmartPath(spToolbar);
  spAddress->Images = &ilImages;
  spAddress->ImageIndex = 0;
  spAddress->setFixedHeight(30);
  btRefresh = new TGlassButton(spToolbar);
  btRefresh->SetImages(&ilImages);
  btRefresh->SetImageIndex(1);
  btRefresh->setToolTip("Refresh current folder.");
  btRefresh->setFixedSize(30, 30);
  btOrganize = new TGlassButton(spToolbar);
  btOrganize->SetCaption("Organize");
  btOrganize->SetArrow(true);
  btOrganize->setToolTip("Organize this folder's contents.");
  btNew = new TGlassButton(spToolbar);
  btNew->SetCaption("New folder");
  btNew->setToolTip("Create a new, empty folder.");
  btSignIn = new TGlassButton(spToolbar);
  btSignIn->SetCaption("Sign In");
  btSignIn->SetImages(&ilImages);
  btSignIn->SetImageIndex(2);
  btSignIn->setToolTip("Sign in to Cloud.");
  btViewStyle = new TGlassButton(spToolbar);
  btViewStyle->SetArrow(true);
  btViewStyle->SetDuoStyle(true);
  btViewStyle->SetImages(&ilViewStyle);
  btViewStyle->setToolTip("Change your view.");
  btHelp = new TGlassButton(spToolbar);
  btHelp->SetImages(&ilImages);
  btHelp->SetImageIndex(3);
  btHelp->setToolTip("Get help.");
  // Captioned buttons size themselves to their text here, before the layout below freezes those
  // sizes with setFixedSize.
  for (TGlassButton* b : {btOrganize, btNew, btSignIn}) {
    QPoint size;
    b->BtnAutoSize(false, size);
  }
  // These sizes are locked by setFixedSize further down, so the row layout never stretches the two
  // icon buttons.
  btViewStyle->resize(44, 30);
  btHelp->resize(30, 30);

  // EnableButtons turns Rename and Delete on only after sign-in.
  pmOrganize = new QMenu(this);
  btRename = pmOrganize->addAction("Rename");
  btDelete = pmOrganize->addAction("Delete");
  btOrganize->SetDropDownMenu(pmOrganize);
  pmViewStyle = new QMenu(this);
  const char* styles[] = {"Icons", "Small Icons", "List", "Details", "Tiles"};
  // Each action stores its index and passes that index to miViewStyleClick, so menu position
  // equals view style number.
  for (int i = 0; i < 5; ++i) {
    miViewStyle[i] = pmViewStyle->addAction(styles[i]);
    miViewStyle[i]->setCheckable(true);
    miViewStyle[i]->setData(i);
    connect(miViewStyle[i], &QAction::triggered, this, [this, i] { miViewStyleClick(i); });
  }
  // "Details" is checked only until the first popup; pmViewStylePopup re-checks whichever style is
  // current.
  miViewStyle[3]->setChecked(true);
  // "Tiles" stays in the menu so indices line up with styles, but it is hidden, and
  // miViewStyleClick rejects 4 anyway.
  miViewStyle[4]->setVisible(false);
  btViewStyle->SetDropDownMenu(pmViewStyle);
  connect(pmViewStyle, &QMenu::aboutToShow, this, [this] { pmViewStylePopup(); });
  // The address bar's context menu is filled when it is about to show, through pmAddressPopup.
  pmAddress = new QMenu(this);
  spAddress->CustomPopupMenu = pmAddress;
  connect(pmAddress, &QMenu::aboutToShow, this, [this] { pmAddressPopup(); });

  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->addWidget(spAddress, 1);
  top->addWidget(btRefresh);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  // The auto-sized buttons are pinned to their size so the row's stretch goes to the gap, not to
  // them.
  for (TGlassButton* b : {btOrganize, btNew, btSignIn}) {
    b->setFixedSize(b->size());
    row->addWidget(b);
  }
  row->addStretch();
  btViewStyle->setFixedSize(btViewStyle->size());
  btHelp->setFixedSize(btHelp->size());
  row->addWidget(btViewStyle);
  row->addWidget(btHelp);
  auto* toolbarLayout = new QVBoxLayout(spToolbar);
  toolbarLayout->setContentsMargins(4, 4, 4, 4);
  toolbarLayout->setSpacing(2);
  toolbarLayout->addLayout(top);
  toolbarLayout->addLayout(row);

  FolderView = new TCloudListView(this);

  // The "more items" strip starts hidden, under the folder list.
  pnShowMore = new QWidget(this);
  pnShowMore->setFixedHeight(27);
  lbShowMore = new QLabel(" More items available.", pnShowMore);
  btShowMore = new QPushButton("Show more", pnShowMore);
  btShowMore->setFlat(true);
  btShowMore->setToolTip("Show more items.");
  {
    QPalette p = btShowMore->palette();
    p.setColor(QPalette::ButtonText, Qt::red);
    btShowMore->setPalette(p);
    QFont f = btShowMore->font();
    f.setBold(true);
    btShowMore->setFont(f);
  }
  auto* moreLayout = new QHBoxLayout(pnShowMore);
  moreLayout->setContentsMargins(4, 0, 4, 0);
  moreLayout->addWidget(lbShowMore, 1);
  moreLayout->addWidget(btShowMore);
  pnShowMore->hide();

  // The name and type panel starts hidden; FormCreate shows it in both open and save modes.
  pnDialog = new QWidget(this);
  pnDialog->setFixedHeight(76);
  lbName = new QLabel("File name:", pnDialog);
  edName = new QLineEdit(pnDialog);
  // The name field is editable only in save mode; FormCreate switches it there.
  edName->setReadOnly(true);
  edName->setMinimumWidth(200);
  cbType = new QComboBox(pnDialog);
  for (const char* t : kTypeFilters) cbType->addItem(t);
  cbType->setMaxVisibleItems(10);
  // pmActions holds every open and save choice. ChangeButtons hides those that don't fit the mode,
  // and it reaches btOk only through SetOkSplit.
  pmActions = new QMenu(this);
  btOpen = pmActions->addAction("Open");
  btOpenLock = pmActions->addAction("Open && Lock");
  btGetLink = pmActions->addAction("Share");
  btSave = pmActions->addAction("Save");
  btSaveLock = pmActions->addAction("Save && Lock");
  btSaveUnlock = pmActions->addAction("Save && Unlock");
  btSaveShare = pmActions->addAction("Save && Share");
  // The default action decides what a plain OK click means: btOkClick reads it to choose sharing.
  pmActions->setDefaultAction(btOpen);
  // Each action passes itself as Sender, so btOkClick can tell the lock, unlock and share variants
  // apart.
  for (QAction* a : {btOpen, btOpenLock, btGetLink, btSave, btSaveLock, btSaveUnlock, btSaveShare})
    connect(a, &QAction::triggered, this, [this, a] { btOkClick(a); });
  btOk = new QToolButton(pnDialog);
  btOk->setText("Open");
  btOk->setMinimumWidth(90);
  btOk->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // btOk passes itself; its meaning then comes from pmActions' default action.
  connect(btOk, &QToolButton::clicked, this, [this] { btOkClick(btOk); });
  btCancel = new QPushButton("Cancel", pnDialog);
  // Escape triggers Cancel, which closes the dialog and, through closeEvent, quits the
  // application.
  btCancel->setShortcut(Qt::Key_Escape);
  btCancel->setMinimumWidth(90);
  btCancel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  lbClassification = new QLabel("Classification:", pnDialog);
  cbClassification = new QComboBox(pnDialog);
  lbTags = new QLabel("Tag:", pnDialog);
  edTags = new QLineEdit(pnDialog);

  auto* nameRow = new QHBoxLayout;
  nameRow->addWidget(lbName);
  nameRow->addWidget(edName, 2);
  nameRow->addWidget(cbType, 1);
  nameRow->addWidget(btOk);
  auto* tagRow = new QHBoxLayout;
  tagRow->addWidget(lbClassification);
  tagRow->addWidget(cbClassification);
  tagRow->addWidget(lbTags);
  tagRow->addWidget(edTags, 1);
  tagRow->addStretch(0);
  tagRow->addWidget(btCancel);
  auto* dialogLayout = new QVBoxLayout(pnDialog);
  dialogLayout->setContentsMargins(8, 4, 8, 4);
  dialogLayout->addLayout(nameRow);
  dialogLayout->addLayout(tagRow);
  pnDialog->hide();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(spToolbar);
  // Only the folder list takes stretch; the toolbar, more strip and dialog panel keep their fixed
  // heights.
  layout->addWidget(FolderView, 1);
  layout->addWidget(pnShowMore);
  layout->addWidget(pnDialog);

  // Handlers.
  spAddress->OnPathChanged = [this] { spAddressPathChanged(); };
  btRefresh->OnClick = [this] { btRefreshClick(); };
  btNew->OnClick = [this] { btNewClick(); };
  btSignIn->OnClick = [this] { btSignInClick(); };
  btViewStyle->OnClick = [this] { btViewStyleClick(); };
  btHelp->OnClick = [this] { btHelpClick(); };
  connect(btRename, &QAction::triggered, this, [this] { btRenameClick(); });
  connect(btDelete, &QAction::triggered, this, [this] { btDeleteClick(); });
  connect(btShowMore, &QPushButton::clicked, this, [this] { btShowMoreClick(); });
  connect(btCancel, &QPushButton::clicked, this, [this] { btCancelClick(); });
  connect(edName, &QLineEdit::textChanged, this, [this] {
    // FSettingName is set while the code writes the name itself, so edNameChange runs only for
    // user edits and can't re-enter itself through SetNameQuietly.
    if (!FSettingName) edNameChange();
  });
  connect(cbType, &QComboBox::currentIndexChanged, this, [this] { cbTypeChange(cbType); });
  connect(cbClassification, &QComboBox::currentIndexChanged, this, [this] { cbClassificationChange(); });
  // Tags are stored when the field loses focus or Enter is pressed; btOkClick handles the case
  // where neither has happened.
  connect(edTags, &QLineEdit::editingFinished, this, [this] { edTagsExit(); });
}

void TOpenSaveDialog::FormCreate() {
  // 1. Caption and list view.
  setWindowTitle(client_ui::ApplicationTitle());
  FolderView->AddColumn("Name", 342, 1);
  FolderView->AddColumn("Date modified", 160);
  FolderView->AddColumn("Size", 100, 0, Qt::AlignRight);
  // This report style is overwritten a few steps below by the style saved from the last run.
  FolderView->SetViewStyle(vsReport);
  FolderView->OnColumnClick = [this](int c) { FolderViewColumnClick(c); };
  FolderView->OnData = [this](int Row, TListItemData& Item) { FolderViewData(Row, Item); };
  FolderView->OnDblClick = [this] { FolderViewDblClick(); };
  FolderView->OnKeyUp = [this](int Key) { FolderViewKeyUp(Key); };
  FolderView->OnSelectItem = [this](int, bool) { FolderViewSelectItem(); };
  // 2. The address menu's folder picture.
  ilAddress.Size = QSize(16, 16);
  ilAddress.Icons = {ShellIcon("folder", false, true)};
  // 3. A work area smaller than the form: as wide (or high) as the work area, at its edge.
  if (QScreen* screen = QApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    QRect g(QPoint(0, 0), size());
    // The window is centred on the work area first; each dimension is then clamped only if the
    // framed window is larger. Example: a 700-pixel-wide work area with a wider frame gives left =
    // area.left() and width 700.
    g.moveCenter(area.center());
    if (area.width() < frameGeometry().width()) {
      g.setLeft(area.left());
      g.setWidth(area.width());
    }
    if (area.height() < frameGeometry().height()) {
      g.setTop(area.top());
      g.setHeight(area.height());
    }
    setGeometry(g);
  }
  // 4. The caller's program, the order.
  CurrentAppName = ForegroundProcessPath();
  // Sorting restarts on the first column, ascending, and the folder listing starts empty.
  SortColumn = 0;
  SortAscending = true;
  Folder.Items.clear();
  // 5. The view style of the last run.
  int style = RegReadInteger(platform::Registry::CurrentUser, kTarvikKey, kPickerViewStyle, 3);
  // Out-of-range values, including 4 (Tiles), fall back to 3. So a stored 4 or -1 becomes 3, and
  // the toolbar picture follows.
  if (style < 0 || style > 3) style = 3;
  FolderView->SetViewStyle(static_cast<TViewStyle>(style));
  btViewStyle->SetImageIndex(style);
  // 6. Mode and caller from the command line.
  DialogType = CommandLine.DialogType;
  CurrentFileName = CommandLine.FileToSave;
  BeforeAttach = CommandLine.BeforeAttach;
  // A local file picker runs first; cancelling it hides the dialog, clears FCreated and skips all
  // later setup, so no client, progress form or comparer is made.
  if (CommandLine.ChooseAttachFile) {
    std::string chosen;
    if (!ExecuteFileDialog(this, "", "All Files (*.*)|*.*", false, nullptr, true, chosen, "", "")) {
      hide();
      FCreated = false;
      return;
    }
    CurrentFileName = chosen;
  }
  CallingApp = CommandLine.CallingApp;
  // Signals are blocked so setting the initial filter does not run cbTypeChange while setup is
  // unfinished.
  cbType->blockSignals(true);
  cbType->setCurrentIndex(CommandLine.FilterIndex);
  cbType->blockSignals(false);
  CallerWindow = CommandLine.CallerWindow;
  // 7.
  FirstUse = true;
  EnableButtons();
  // 8. The dialog's own client, bound to the progress window.
  ProgressForm = std::make_unique<TProgressForm>();
  ProgressForm->MainWindow = this;
  CloudControl = std::make_unique<TTarvik>();
  ProgressForm->Bind(*CloudControl);
  FMessages = std::make_unique<platform::messages::Window>();
  FMessages->on_message([this](unsigned Message, platform::messages::WParam, platform::messages::LParam) {
    if (Message == TarvikSignOutMessage) QApplication::quit();
  });
  // 9.
  btOk->setEnabled(DialogType == osSave);
  // ChangeButtons depends on DialogType, CallingApp and CallerWindow, all of which are set above.
  ChangeButtons();
  // 10.
  if (DialogType == osOpen) {
    setWindowTitle("Open from Cloud");
    edName->setReadOnly(true);
    pnDialog->show();
    cbType->show();
    for (QWidget* w : {static_cast<QWidget*>(lbClassification), static_cast<QWidget*>(cbClassification),
                       static_cast<QWidget*>(lbTags), static_cast<QWidget*>(edTags)})
      w->hide();
  } else {
    setWindowTitle("Save to Cloud");
    edName->setReadOnly(false);
    cbType->hide();
    // The name field takes at least half the width to the right of where it starts, clamped at 0
    // for narrow windows.
    edName->setMinimumWidth(std::max(0, width() - edName->x() - 24) / 2);
    pnDialog->show();
    for (QWidget* w : {static_cast<QWidget*>(lbClassification), static_cast<QWidget*>(cbClassification),
                       static_cast<QWidget*>(lbTags), static_cast<QWidget*>(edTags)})
      w->show();
    if (CurrentFileName.empty() && !CommandLine.ChooseAttachFile) CurrentFileName = CommandLine.FileToSave;
    if (!CurrentFileName.empty()) {
      std::string name = ExtractFileName(CurrentFileName);
      // For an attachment the extension is stripped from the shown name, e.g. "report.docx"
      // becomes "report".
      if (BeforeAttach) name = ChangeFileExt(name, "");
      // Set quietly, so edNameChange does not run during setup.
      SetNameQuietly(q(name));
    }
  }
  // 11.
  QApplication::setApplicationDisplayName(windowTitle());
  // Browsing starts at the root caption followed by "/".
  spAddress->SetPath(q(std::string(RootCaption)) + "/");
  // 12. The type list opens towards the left when it is wider than the combo.
  FitComboDropDownWidth(cbType);
  // The filter watches the drop-down's popup window, so eventFilter can align it each time it is
  // shown.
  cbType->view()->window()->installEventFilter(this);
  // 13. The address bar's root picture is the program's icon.
  if (!windowIcon().isNull()) ilImages.Icons[0] = windowIcon();
  // 15.
  OriginalFileName = ExtractFileExt(CurrentFileName);
  ItemComparer = std::make_unique<TItemComparer>();
}

void TOpenSaveDialog::FormDestroy() {
  // The guard lets both closeEvent and the destructor call this, but only the first call writes
  // the settings.
  if (FDestroyed) return;
  FDestroyed = true;
  RegWriteInteger(platform::Registry::CurrentUser, kTarvikKey, kPickerViewStyle, FolderView->ViewStyle());
  // A failure to save the last location is swallowed so closing goes on; the view style write
  // above has no such guard.
  try {
    RegWriteString(platform::Registry::CurrentUser, kTarvikKey, kPickerLastLocation, s(spAddress->Path()));
  } catch (...) {
  }
}

void TOpenSaveDialog::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  // The call is queued so the listing starts after the show event returns and the window is up.
  if (FirstUse) {
    // The first activation lists the folder once the window is up.
    QMetaObject::invokeMethod(this, [this] { FormActivate(); }, Qt::QueuedConnection);
  }
}

void TOpenSaveDialog::FormActivate() {
  // Several queued calls may arrive; only the first refreshes, because FirstUse is cleared after
  // the listing.
  if (!FirstUse) return;
  btRefreshClick();
  FirstUse = false;
}

void TOpenSaveDialog::closeEvent(QCloseEvent* Event) {
  FormDestroy();
  // The add-in's copy goes once it is safe on the server, and only from our private
  // temporary folder.
  if (BeforeAttach && Uploaded && !CurrentFileName.empty() && IsInsideFolder(CurrentFileName, TempFolder())) {
    std::error_code ec;
    // symlink_status does not follow links, so only a real regular file is removed. The error_code
    // overloads report failure without throwing.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(CurrentFileName, ec)))
      std::filesystem::remove(CurrentFileName, ec);
  }
  Event->accept();
  // Closing ends the whole program: the client is stopped, then the application quits.
  if (CloudControl) CloudControl->Stop();
  QApplication::quit();
}

bool TOpenSaveDialog::eventFilter(QObject* Watched, QEvent* Event) {
  // The type list's drop-down: its right edge lines up with the combo's right edge.
  if (Event->type() == QEvent::Show && Watched == cbType->view()->window()) {
    auto* popup = static_cast<QWidget*>(Watched);
    const QPoint comboRight = cbType->mapToGlobal(QPoint(cbType->width(), 0));
    // Keeps the popup's y and moves its right edge to the combo's right edge, e.g. a combo ending
    // at x=900 with a 500-wide popup puts the popup at x=400.
    popup->move(comboRight.x() - popup->width(), popup->y());
  }
  return QWidget::eventFilter(Watched, Event);
}

void TOpenSaveDialog::FitComboDropDownWidth(QComboBox* Combo) {
  const QFontMetrics fm(Combo->font());
  int width = 0;
  // The needed width is the widest item text plus 4 pixels; nothing changes if the combo is
  // already that wide.
  for (int i = 0; i < Combo->count(); ++i) width = std::max(width, fm.horizontalAdvance(Combo->itemText(i)));
  width += 4;
  if (Combo->width() >= width) return;
  // When there are more items than maxVisibleItems, the list shows a scrollbar, so its width is
  // added.
  if (Combo->count() > Combo->maxVisibleItems()) width += Combo->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  Combo->view()->setMinimumWidth(width);
}

// ---- Buttons -----------------------------------------------------------------------------

bool TOpenSaveDialog::OkIsSplit() const { return btOk->menu() != nullptr; }

void TOpenSaveDialog::SetOkSplit(bool Split) {
  // With the menu attached, MenuButtonPopup gives OK a separate arrow for the other actions;
  // without it, OK is a plain button, and OkIsSplit reads the split state back from whether a menu
  // is set.
  btOk->setMenu(Split ? pmActions : nullptr);
  btOk->setPopupMode(Split ? QToolButton::MenuButtonPopup : QToolButton::DelayedPopup);
}

void TOpenSaveDialog::SetNameQuietly(const QString& Text) {
  // The flag is raised around setText so the textChanged handler skips edNameChange.
  FSettingName = true;
  edName->setText(Text);
  FSettingName = false;
}

void TOpenSaveDialog::ChangeButtons() {
  // Mail mode means the caller is Outlook and passed a window handle greater than 0.
  const bool mail = CallingApp == caOutlook && CallerWindow > 0;
  if (DialogType == osOpen) {
    btOk->setText("Open");
    if (mail) {
      // In mail mode a plain OK means share, because the default action becomes btGetLink and
      // btOkClick treats that as a link request.
      btOk->setText("Share");
      btOpen->setText("Attach");
      btGetLink->setText("Share");
      pmActions->setDefaultAction(btGetLink);
      btOpenLock->setText("Attach && Lock");
      btCancel->setText("Close");
      // A folder row selected before hid them; a file row offers all three again.
      for (QAction* a : {btOpen, btGetLink, btOpenLock}) a->setVisible(true);
    }
    for (QAction* a : {btSave, btSaveLock, btSaveUnlock, btSaveShare}) a->setVisible(false);
  } else {
    btOk->setText("Save");
    btSave->setVisible(true);
    btSaveShare->setVisible(true);
    // The extension of command-line parameter 2 is lower-cased before comparing, so ".MSG" also
    // matches.
    std::string ext = ExtractFileExt(CommandLine.Param(2));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (CallingApp == caOutlook && ext == ".msg") {
      btOk->setText("Save && Share");
      pmActions->setDefaultAction(btSaveShare);
    }
    if (mail) {
      btOpenLock->setText("Attach && Lock");
      btCancel->setText("Close");
    }
    for (QAction* a : {btOpen, btOpenLock, btGetLink}) a->setVisible(false);
    // The hidden Share action must not stay the default, or a plain Save would be treated as a
    // share request.
    if (pmActions->defaultAction() == btGetLink) pmActions->setDefaultAction(nullptr);
  }
}

void TOpenSaveDialog::EnableButtons() {
  // Everything is disabled first and turned back on only for a signed-in user.
  btNew->setEnabled(false);
  btRename->setEnabled(false);
  btDelete->setEnabled(false);
  if (UserSignedIn) {
    btNew->setEnabled(true);
    btRename->setEnabled(true);
    btDelete->setEnabled(true);
    btNew->update();
  }
}

void TOpenSaveDialog::btSignInClick() {
  // The folder is listed again only if sign-in succeeded; the buttons are re-evaluated either way.
  if (CloudControl->SignIn(true)) btRefreshClick();
  EnableButtons();
}

void TOpenSaveDialog::btCancelClick() { close(); }

void TOpenSaveDialog::btHelpClick() {
  auto* about = new TAboutForm(this);
  // The about window deletes itself when closed, so repeated clicks leave nothing behind.
  about->setAttribute(Qt::WA_DeleteOnClose);
  about->show();
}

void TOpenSaveDialog::btViewStyleClick() {
  // The click cycles the four usable styles and skips Tiles: 3 wraps to 0.
  const int next = (FolderView->ViewStyle() + 1) % 4;
  FolderView->SetViewStyle(static_cast<TViewStyle>(next));
  btViewStyle->SetImageIndex(next);
  FolderView->update();
}

void TOpenSaveDialog::miViewStyleClick(int Style) {
  if (Style < 0 || Style > 3) return;  // "Tiles" is never offered
  FolderView->SetViewStyle(static_cast<TViewStyle>(Style));
  btViewStyle->SetImageIndex(Style);
  FolderView->update();
}

void TOpenSaveDialog::pmViewStylePopup() {
  for (int i = 0; i < 5; ++i) miViewStyle[i]->setChecked(i == FolderView->ViewStyle());
}

void TOpenSaveDialog::edNameChange() {
  const std::string text = ascii::trim_blanks(s(edName->text()));
  // Only when the user has dropped the extension. Example: with OriginalFileName ".docx", typing
  // "memo" or "memo." becomes "memo.docx", with the cursor placed after "memo".
  if (!OriginalFileName.empty() && text != OriginalFileName) {
    const std::string ext = ExtractFileExt(text);
    if (ext.empty() || ext == ".") {
      const std::string fixed = ChangeFileExt(text, OriginalFileName);
      SetNameQuietly(q(fixed));
      // The cursor goes back to the end of the base name, so typing continues before the restored
      // extension.
      edName->setCursorPosition(static_cast<int>(q(ChangeFileExt(text, "")).size()));
    }
  }
  // The name field is passed as the sender, so cbTypeChange can tell a name edit from a filter
  // change.
  cbTypeChange(edName);
}

void TOpenSaveDialog::cbClassificationChange() {
  const int i = cbClassification->currentIndex();
  if (i < 0) return;
  // Tags are stored per classification, keyed by the item's data as a decimal string; a
  // classification with no stored tags shows an empty field.
  edTags->setText(q(FileTags.Value(std::to_string(cbClassification->itemData(i).toLongLong()))));
}

void TOpenSaveDialog::edTagsExit() {
  const int i = cbClassification->currentIndex();
  if (i < 0) return;
  FileTags.SetValue(std::to_string(cbClassification->itemData(i).toLongLong()), ascii::trim_blanks(s(edTags->text())));
  // Clearing the modified flag stops btOkClick from storing the same text a second time.
  edTags->setModified(false);
}

// ---- The OK button -----------------------------------------------------------------------

const TItemInfo* TOpenSaveDialog::SelectedItem() const {
  const int row = FolderView->Selected();
  // The selected row is checked against the listing, so a row past the end of Folder.Items gives
  // null rather than a bad pointer.
  if (row < 0 || row >= static_cast<int>(Folder.Items.size())) return nullptr;
  return &Folder.Items[static_cast<std::size_t>(row)];
}

void TOpenSaveDialog::btOkClick(QObject* Sender) {
  const bool download = DialogType == osOpen;
  // The tags shown are the tags sent: the buttons take no focus, so the tag field may
  // still hold what the user typed without having been left.
  if (!download && edTags->isModified()) edTagsExit();
  TLockAction lock = laNone;
  // Unlock comes only from its own action; both Lock variants set laLock; every other sender
  // leaves laNone.
  if (Sender == btSaveUnlock) lock = laUnlock;
  if (Sender == btOpenLock || Sender == btSaveLock) lock = laLock;
  const QAction* def = pmActions->defaultAction();
  const bool getLink = Sender == btGetLink || Sender == btSaveShare ||
                       (Sender == btOk && (def == btGetLink || def == btSaveShare));
  const TItemInfo* item = SelectedItem();
  // Opening needs a selected row; saving may go ahead without one.
  if (!item && download) return;
  if (item && item->Kind == fkFolder && !getLink) {
    // A selected folder is entered instead of transferred, unless a link was asked for. It is
    // copied so OpenItem gets a value that does not point into Folder.Items.
    const TItemInfo folder = *item;
    OpenItem(folder);
    return;
  }
  // The transfer runs only if a hook is installed; otherwise only the button states are refreshed.
  if (DialogHooks().UpDownLoadFile) DialogHooks().UpDownLoadFile(*this, download, lock, getLink);
  EnableButtons();
}
