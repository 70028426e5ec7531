// TVelmoControlPanelForm: the window's controls, the tray and its menu, the program
// messages, the start-up work and the update timer.
#include "controlpanel/control_panel.h"

#include "client/qxutils_extras.h"
#include "client/tarvik_api_drive.h"
#include "client/tarvik_api_settings.h"
#include "client/ui/about_form.h"
#include "client/ui/check_update.h"
#include "client/ui/form_support.h"
#include "controlpanel/control_panel_icon.h"
#include "controlpanel/tool_launcher.h"
#include "controlpanel/velmodav_utils.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

using client_ui::q;

namespace {

// The pattern also accepts the empty string, so a field can be cleared. The validator is parented
// to the edit and goes with it. MaxLength 0 keeps Qt's default; 1 limits fields such as the
// transfer and part counts to a single digit.
QLineEdit* DigitsEdit(QWidget* Parent, const char* Name, const char* Value, int MaxLength = 0) {
  auto* e = new QLineEdit(QString::fromLatin1(Value), Parent);
  e->setObjectName(QLatin1String(Name));
  e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
  if (MaxLength > 0) e->setMaxLength(MaxLength);
  return e;
}

// The object name set here and by the helpers below matches the member the control is stored in.
QCheckBox* Box(QWidget* Parent, const char* Name, const char* Caption) {
  auto* b = new QCheckBox(QString::fromLatin1(Caption), Parent);
  b->setObjectName(QLatin1String(Name));
  return b;
}

// Secret switches to password echo, used for the proxy password and the sync encryption password.
QLineEdit* Edit(QWidget* Parent, const char* Name, bool Secret = false) {
  auto* e = new QLineEdit(Parent);
  e->setObjectName(QLatin1String(Name));
  if (Secret) e->setEchoMode(QLineEdit::Password);
  return e;
}

QPushButton* Button(QWidget* Parent, const char* Name, const QString& Caption) {
  auto* b = new QPushButton(Caption, Parent);
  b->setObjectName(QLatin1String(Name));
  return b;
}

// Each widget, whatever parent it was made with (or none, as Text labels are), moves into the new
// row. With zero margins the row lines up with its group's other lines, and the trailing stretch
// keeps the widgets packed to the left.
QWidget* Row(QWidget* Parent, std::initializer_list<QWidget*> Widgets) {
  auto* row = new QWidget(Parent);
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(0, 0, 0, 0);
  for (QWidget* w : Widgets) {
    w->setParent(row);
    l->addWidget(w);
  }
  l->addStretch();
  return row;
}

// A caption with an "&" names its buddy's accelerator; without a buddy it would show the
// "&" itself.
QLabel* Text(const char* Caption, QWidget* Buddy = nullptr) {
  // Made without a parent; it gets one when it is added to a layout or a Row.
  auto* l = new QLabel(QString::fromLatin1(Caption));
  if (Buddy) l->setBuddy(Buddy);
  return l;
}

}  // namespace

// The update callback asks CheckForUpdate with false. FOptions.Clock is read after FOptions has
// been moved from Options; that holds only while FOptions is declared before FUpdateSchedule.
TVelmoControlPanelForm::TVelmoControlPanelForm(TOptions Options)
    : FOptions(std::move(Options)), FUpdateSchedule([] { CheckForUpdate(false); }, FOptions.Clock) {
  FormCreate();
  // The start-up work runs once the loop runs (the message the window posts to itself).
  QMetaObject::invokeMethod(this, [this] { StartUp(); }, Qt::QueuedConnection);
}

// The restore work is stopped before the tray icon is hidden; hiding it here removes the icon
// before the QObject children are destroyed.
TVelmoControlPanelForm::~TVelmoControlPanelForm() {
  StopRestore();
  if (tiTray) tiTray->hide();
}

void TVelmoControlPanelForm::FormCreate() {
  // The same kControlPanelWindowClass also names the program-message window made at the end of
  // FormCreate.
  setObjectName(QLatin1String(kControlPanelWindowClass));
  const TSessionValues session = SessionSnapshot();
  setWindowTitle(q(session.ProductLabel + " Settings"));

  auto* layout = new QVBoxLayout(this);
  pcControl = new QTabWidget(this);
  pcControl->setObjectName(QStringLiteral("pcControl"));
  layout->addWidget(pcControl);
  // The tabs get their indices in this call order (Connection 0, Bandwidth 1, Velmo Sync 2,
  // VelmoDAV 3). ShowRequest and FOptions.TabPage select a page by these indices.
  BuildConnectionPage();
  BuildBandwidthPage();
  BuildSyncPage();
  BuildDavPage();

  btOk = Button(this, "btOk", QStringLiteral("O&K"));
  btOk->setDefault(true);
  btCancel = Button(this, "btCancel", QStringLiteral("Cancel"));
  btExit = Button(this, "btExit", QStringLiteral("E&xit"));
  lbVersion = new client_ui::TLinkLabel(this);
  lbVersion->setObjectName(QStringLiteral("lbVersion"));
  // Clicking the version link opens the About window, the same as the tray's About item.
  lbVersion->SetLink(q(VersionCaption(false)), QStringLiteral("About"));
  lbVersion->OnClick = [this](const QString&) { btAboutClick(); };
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(lbVersion);
  buttons->addStretch();
  buttons->addWidget(btOk);
  buttons->addWidget(btCancel);
  buttons->addWidget(btExit);
  layout->addLayout(buttons);
  connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
  connect(btCancel, &QPushButton::clicked, this, [this] { btCancelClick(); });
  connect(btExit, &QPushButton::clicked, this, [this] { mnExitClick(); });
  // "OK" is the default button and "Cancel" the cancel button of the window.
  auto* enter = new QShortcut(QKeySequence(Qt::Key_Return), this);
  // The shortcuts call click() rather than the handlers, so they go through the buttons' clicked
  // connections above.
  connect(enter, &QShortcut::activated, this, [this] { btOk->click(); });
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, [this] { btCancel->click(); });

  // The tray is built after the buttons; it is only shown later, in StartUp, once its icon is set.
  BuildTray();

  // Created stopped; StartUp sets its interval and starts it only when an update URL is
  // configured.
  tmUpdateCheck = new QTimer(this);
  tmUpdateCheck->setObjectName(QStringLiteral("tmUpdateCheck"));
  connect(tmUpdateCheck, &QTimer::timeout, this, [this] { tmUpdateCheckTimer(); });

  // OnProgramMessage compares incoming messages against this registered id.
  FShowMessage = RegisterShowMessage();
  FSettingsMessage = platform::messages::register_message("Velmo.SettingsMessage");
  // Messages sent to this window are delivered to OnProgramMessage; its handle is also given to
  // SetApplicationWindow.
  FWindow = std::make_unique<platform::messages::Window>(kControlPanelWindowClass);
  FWindow->on_message([this](unsigned m, platform::messages::WParam w, platform::messages::LParam l) {
    OnProgramMessage(m, w, l);
  });
  SetApplicationWindow(FWindow->handle());
}

// The grid has four columns: captions in 0, fields in 1 to 3, and the port in column 3 beside the
// ":" label in column 2. The combo, the check box and the user fields span the remaining columns.
void TVelmoControlPanelForm::BuildConnectionPage() {
  tsConnection = new QWidget;
  tsConnection->setObjectName(QStringLiteral("tsConnection"));
  auto* group = new QGroupBox(QStringLiteral("Proxy Settings"), tsConnection);
  auto* grid = new QGridLayout(group);
  cbAccessType = new QComboBox(group);
  cbAccessType->setObjectName(QStringLiteral("cbAccessType"));
  cbAccessType->addItems({QStringLiteral("Direct connection (no proxy)"),
                          QStringLiteral("System settings (recommended)"),
                          QStringLiteral("Manual proxy configuration")});
  edProxyHost = Edit(group, "edProxyHost");
  edProxyPort = DigitsEdit(group, "edProxyPort", "80");
  ckProxyAuth = Box(group, "ckProxyAuth", "Enable proxy authentication");
  edProxyUsername = Edit(group, "edProxyUsername");
  edProxyPassword = Edit(group, "edProxyPassword", true);
  grid->addWidget(Text("Proxy:"), 0, 0);
  grid->addWidget(cbAccessType, 0, 1, 1, 3);
  grid->addWidget(Text("&Server:", edProxyHost), 1, 0);
  grid->addWidget(edProxyHost, 1, 1);
  grid->addWidget(Text(" : "), 1, 2);
  grid->addWidget(edProxyPort, 1, 3);
  grid->addWidget(ckProxyAuth, 2, 0, 1, 4);
  grid->addWidget(Text("&Username:", edProxyUsername), 3, 0);
  grid->addWidget(edProxyUsername, 3, 1, 1, 3);
  grid->addWidget(Text("&Password:", edProxyPassword), 4, 0);
  grid->addWidget(edProxyPassword, 4, 1, 1, 3);
  auto* l = new QVBoxLayout(tsConnection);
  l->addWidget(group);
  l->addStretch();
  pcControl->addTab(tsConnection, QStringLiteral("Connection"));
  // These signals are connected only after the combo is filled, so filling it does not run
  // cbAccessTypeChange during construction.
  connect(cbAccessType, &QComboBox::currentIndexChanged, this, [this] { cbAccessTypeChange(); });
  connect(ckProxyAuth, &QCheckBox::toggled, this, [this] { ckProxyAuthClick(); });
}

void TVelmoControlPanelForm::BuildBandwidthPage() {
  tsBandwidth = new QWidget;
  tsBandwidth->setObjectName(QStringLiteral("tsBandwidth"));
  auto* limits = new QGroupBox(QStringLiteral("Limits"), tsBandwidth);
  auto* ll = new QVBoxLayout(limits);
  ckLimitUpload = Box(limits, "ckLimitUpload", "Limit uploads to ");
  // The default texts are set at construction, before the textChanged connections at the end, so
  // the defaults run no handler.
  edLimitUpload = DigitsEdit(limits, "edLimitUpload", "500");
  ckLimitDownload = Box(limits, "ckLimitDownload", "Limit downloads to");
  edLimitDownload = DigitsEdit(limits, "edLimitDownload", "500");
  edTransfers = DigitsEdit(limits, "edTransfers", "3", 1);
  ll->addWidget(Row(limits, {ckLimitUpload, edLimitUpload, Text("KB/s")}));
  ll->addWidget(Row(limits, {ckLimitDownload, edLimitDownload, Text("KB/s")}));
  ll->addWidget(Row(limits, {Text("Transfer up to "), edTransfers, Text("files simultaneously")}));

  auto* ms = new QGroupBox(QStringLiteral("M-Stream"), tsBandwidth);
  auto* ml = new QVBoxLayout(ms);
  ckMStreamDownload = Box(ms, "ckMStreamDownload", "Allow multistream downloads");
  edDownloadPartSize = DigitsEdit(ms, "edDownloadPartSize", "150");
  edDownloadParts = DigitsEdit(ms, "edDownloadParts", "4", 1);
  ckMStreamDownloadDrive = Box(ms, "ckMStreamDownloadDrive", "Allow multistream downloads in the Velmo Drive");
  ckMStreamUpload = Box(ms, "ckMStreamUpload", "Allow multistream uploads");
  edUploadPartSize = DigitsEdit(ms, "edUploadPartSize", "100");
  edUploadParts = DigitsEdit(ms, "edUploadParts", "4", 1);
  ckMStreamUploadDrive = Box(ms, "ckMStreamUploadDrive", "Allow multistream uploads in the Velmo Drive");
  ml->addWidget(ckMStreamDownload);
  ml->addWidget(Row(ms, {Text("Minimum file size"), edDownloadPartSize, Text("MB")}));
  ml->addWidget(Row(ms, {Text("Download up to"), edDownloadParts, Text("parts simultaneously")}));
  ml->addWidget(ckMStreamDownloadDrive);
  ml->addWidget(ckMStreamUpload);
  ml->addWidget(Row(ms, {Text("Minimum file size"), edUploadPartSize, Text("MB")}));
  ml->addWidget(Row(ms, {Text("Upload up to"), edUploadParts, Text("parts simultaneously")}));
  ml->addWidget(ckMStreamUploadDrive);

  auto* l = new QVBoxLayout(tsBandwidth);
  l->addWidget(limits);
  l->addWidget(ms);
  l->addStretch();
  pcControl->addTab(tsBandwidth, QStringLiteral("Bandwidth"));

  // The limit and count fields react to every text change, while the part fields further down
  // react only on editingFinished.
  connect(ckLimitDownload, &QCheckBox::toggled, this, [this] { ckLimitDownloadClick(); });
  connect(ckLimitUpload, &QCheckBox::toggled, this, [this] { ckLimitUploadClick(); });
  connect(edLimitDownload, &QLineEdit::textChanged, this, [this] { edLimitDownloadChange(); });
  connect(edLimitUpload, &QLineEdit::textChanged, this, [this] { edLimitUploadChange(); });
  connect(edTransfers, &QLineEdit::textChanged, this, [this] { edTransfersChange(); });
  connect(ckMStreamDownload, &QCheckBox::toggled, this, [this] { ckMStreamDownloadClick(); });
  // The Drive boxes use clicked, which Qt emits only for user action and not for setChecked, while
  // the main boxes use toggled. Both lead to the same handler.
  connect(ckMStreamDownloadDrive, &QCheckBox::clicked, this, [this] { ckMStreamDownloadClick(); });
  connect(ckMStreamUpload, &QCheckBox::toggled, this, [this] { ckMStreamUploadClick(); });
  connect(ckMStreamUploadDrive, &QCheckBox::clicked, this, [this] { ckMStreamUploadClick(); });
  // editingFinished comes on Return or focus loss and only for text the validator accepts, which
  // includes an empty field.
  connect(edDownloadPartSize, &QLineEdit::editingFinished, this, [this] { edDownloadPartSizeExit(); });
  connect(edDownloadParts, &QLineEdit::editingFinished, this, [this] { edDownloadPartsExit(); });
  connect(edUploadPartSize, &QLineEdit::editingFinished, this, [this] { edUploadPartSizeExit(); });
  connect(edUploadParts, &QLineEdit::editingFinished, this, [this] { edUploadPartsExit(); });
}

void TVelmoControlPanelForm::BuildSyncPage() {
  tsVelmoSync = new QWidget;
  tsVelmoSync->setObjectName(QStringLiteral("tsVelmoSync"));
  auto* enc = new QGroupBox(QStringLiteral("Sync Encryption"), tsVelmoSync);
  auto* el = new QVBoxLayout(enc);
  ckSyncEncrypt = Box(enc, "ckSyncEncrypt", "Encrypt files on upload");
  ckSyncDecrypt = Box(enc, "ckSyncDecrypt", "Decrypt files on download");
  // The encryption password is shown as a password field.
  edSyncEncrypt = Edit(enc, "edSyncEncrypt", true);
  el->addWidget(ckSyncEncrypt);
  el->addWidget(ckSyncDecrypt);
  el->addWidget(Row(enc, {Text("Encryption password:"), edSyncEncrypt}));

  auto* logs = new QGroupBox(QStringLiteral("Sync Logging"), tsVelmoSync);
  auto* gl = new QHBoxLayout(logs);
  ckSyncLog = Box(logs, "ckSyncLog", "Log sync actions");
  btSyncLogs = Button(logs, "btSyncLogs", QStringLiteral("View Sync Logs"));
  btSyncLogs->setToolTip(QStringLiteral("Browse sync logs."));
  btAllLogs = Button(logs, "btAllLogs", QStringLiteral("View All Logs"));
  btAllLogs->setToolTip(QStringLiteral("Browse all logs."));
  gl->addWidget(ckSyncLog);
  gl->addWidget(btSyncLogs);
  gl->addWidget(btAllLogs);

  auto* other = new QGroupBox(QStringLiteral("Other Sync Options"), tsVelmoSync);
  auto* ol = new QVBoxLayout(other);
  ckSyncMetaSync = Box(other, "ckSyncMetaSync", "Do Velmo MetaSync before Desktop Sync ");
  ckSyncMonitor = Box(other, "ckSyncMonitor", "Use Velmo SyncUp Monitor (upload modified files from sync folders)");
  ckSyncRetry = Box(other, "ckSyncRetry", "Retry failed syncs, up to");
  edSyncRetry = DigitsEdit(other, "edSyncRetry", "3");
  ol->addWidget(ckSyncMetaSync);
  ol->addWidget(ckSyncMonitor);
  ol->addWidget(Row(other, {ckSyncRetry, edSyncRetry, Text("times")}));

  auto* l = new QVBoxLayout(tsVelmoSync);
  l->addWidget(enc);
  l->addWidget(logs);
  l->addWidget(other);
  l->addStretch();
  pcControl->addTab(tsVelmoSync, QStringLiteral("Velmo Sync"));
  connect(btSyncLogs, &QPushButton::clicked, this, [this] { btSyncLogsClick(); });
  connect(btAllLogs, &QPushButton::clicked, this, [this] { btAllLogsClick(); });
  connect(edSyncRetry, &QLineEdit::textChanged, this, [this] { edSyncRetryChange(); });
  connect(ckSyncRetry, &QCheckBox::toggled, this, [this] { ckSyncRetryClick(); });
}

// group builds a titled box holding a description on the left and the given button on the right.
// It captures the page layout by reference, so it is used only within this call.
void TVelmoControlPanelForm::BuildDavPage() {
  tsVelmoDav = new QWidget;
  tsVelmoDav->setObjectName(QStringLiteral("tsVelmoDav"));
  auto* l = new QVBoxLayout(tsVelmoDav);
  auto group = [&](const char* Title, const char* Line, QPushButton* Btn) {
    auto* g = new QGroupBox(QString::fromLatin1(Title), tsVelmoDav);
    auto* gl = new QHBoxLayout(g);
    gl->addWidget(Text(Line));
    gl->addStretch();
    Btn->setParent(g);
    gl->addWidget(Btn);
    l->addWidget(g);
  };
  // Created without a parent so that group can move each one into its box.
  btWDCheck = Button(nullptr, "btWDCheck", QStringLiteral("Check"));
  btVelmoDAVBrowse = Button(nullptr, "btVelmoDAVBrowse", QStringLiteral("Browse"));
  btWDDrive = Button(nullptr, "btWDDrive", QStringLiteral("Map..."));
  group("Check", "This will check if your account have the VelmoDAV enabled.", btWDCheck);
  group("Browse", "This will assist in accessing VelmoDAV.", btVelmoDAVBrowse);
  group("VelmoDAV Drive", "This will assist in mapping VelmoDAV as a network drive.", btWDDrive);
  l->addStretch();
  pcControl->addTab(tsVelmoDav, QStringLiteral("VelmoDAV"));
  connect(btWDCheck, &QPushButton::clicked, this, [this] { btWDCheckClick(); });
  // Browse and Map share their handlers with the tray's VelmoDAV items.
  connect(btVelmoDAVBrowse, &QPushButton::clicked, this, [this] { miVelmoDAVOpenClick(); });
  connect(btWDDrive, &QPushButton::clicked, this, [this] { miVelmoDAVMapClick(); });
}

void TVelmoControlPanelForm::BuildTray() {
  tiTray = new QSystemTrayIcon(this);
  pmTray = new QMenu(this);
  pmTray->setObjectName(QStringLiteral("pmTray"));
  // One tray item per entry of ControlPanelTools. The executable name is copied into the lambda,
  // and the item is kept in ToolItems under the entry's menu name.
  for (const TToolEntry& tool : ControlPanelTools()) {
    QAction* item = pmTray->addAction(QString::fromLatin1(tool.Caption));
    item->setObjectName(QLatin1String(tool.MenuName));
    const std::string exe = tool.ExeName;
    connect(item, &QAction::triggered, this, [this, exe] { StartToolItem(exe); });
    ToolItems[tool.MenuName] = item;
  }
  // operator[] inserts a null item when no tool has the menu name "mnExplorer";
  // setDefaultAction(nullptr) then leaves the menu without a default.
  pmTray->setDefaultAction(ToolItems["mnExplorer"]);
  pmTray->addSeparator();
  miVelmoDAV = pmTray->addMenu(QStringLiteral("VelmoDAV"));
  miVelmoDAV->setObjectName(QStringLiteral("miVelmoDAV"));
  miVelmoDAVOpen = miVelmoDAV->addAction(QStringLiteral("Browse VelmoDAV"));
  miVelmoDAVWebFolder = miVelmoDAV->addAction(QStringLiteral("Browse VelmoDAV Web Folder"));
  miVelmoDAVMap = miVelmoDAV->addAction(QStringLiteral("Map VelmoDAV drive"));
  connect(miVelmoDAVOpen, &QAction::triggered, this, [this] { miVelmoDAVOpenClick(); });
  connect(miVelmoDAVMap, &QAction::triggered, this, [this] { miVelmoDAVMapClick(); });
  pmTray->addSeparator();
  mnControlPanel = pmTray->addAction(QStringLiteral("Settings"));
  pmTray->addSeparator();
  btAbout = pmTray->addAction(QStringLiteral("About"));
  pmTray->addSeparator();
  mnSignOut = pmTray->addAction(QStringLiteral("Sign Out"));
  pmTray->addSeparator();
  mnExit = pmTray->addAction(QStringLiteral("Exit"));
  connect(mnControlPanel, &QAction::triggered, this, [this] { mnControlPanelClick(); });
  connect(btAbout, &QAction::triggered, this, [this] { btAboutClick(); });
  connect(mnSignOut, &QAction::triggered, this, [this] { mnSignOutClick(); });
  connect(mnExit, &QAction::triggered, this, [this] { mnExitClick(); });
  // Credentials and settings are reread each time the menu is about to open, so Sign Out's enabled
  // state is current.
  connect(pmTray, &QMenu::aboutToShow, this, [this] { PrepareTrayMenu(); });

  tiTray->setContextMenu(pmTray);
  tiTray->setToolTip(q(SessionSnapshot().ProductLabel));
  // Only a plain trigger starts the explorer tool; the context menu comes from setContextMenu.
  connect(tiTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) tiTrayClick();
  });
}

// Zero when there is no message window.
platform::messages::WindowHandle TVelmoControlPanelForm::WindowHandle() const {
  return FWindow ? FWindow->handle() : 0;
}

// Only the show message is acted on: its LParam is the page to select (range-checked in
// ShowRequest), and WParam is ignored.
void TVelmoControlPanelForm::OnProgramMessage(unsigned Message, platform::messages::WParam,
                                              platform::messages::LParam LParam) {
  if (Message == FShowMessage) ShowRequest(static_cast<int>(LParam));
}

void TVelmoControlPanelForm::StartUp() {
  // The controls are filled from the settings before anything else here reads them.
  GetSettingsAdjustUI();
  if (SessionSnapshot().ShowVelmoDAV && FOptions.RestoreDrives)
    FRestoreThread = RestoreVelmoDAVDrives(false, true, nullptr, FRestoreStop.get_token());
  if (FOptions.HasTab) pcControl->setCurrentIndex(FOptions.TabPage);
  // Only the stored string "1" turns autostart on; any other value, an empty one included, turns
  // it off.
  ApplySyncMonitorAutostart(FOptions.ProgramFolder,
                            RegReadString(platform::Registry::CurrentUser, kTarvikKey, "SyncMonitor") == "1");
  QIcon icon = windowIcon();
  // The icon falls back in steps: the window icon, then the 32-pixel brand icon when it exists,
  // then ControlPanelIcon when the result is still null or yields no 32 by 32 pixmap.
  if (const QPixmap brand = client_ui::BrandIcon(32); !brand.isNull()) icon = QIcon(brand);
  // Without an icon of the installation's the tray would show nothing at all.
  if (icon.isNull() || icon.pixmap(32, 32).isNull()) icon = ControlPanelIcon();
  setWindowIcon(icon);
  tiTray->setIcon(icon);
  // Without a system tray the icon stays hidden, though the tray menu is still built.
  if (QSystemTrayIcon::isSystemTrayAvailable()) tiTray->show();
  tmUpdateCheck->setInterval(kUpdateTimerInterval);
  // The timer runs only with an update URL, but CheckNow below runs in every case.
  if (!SessionSnapshot().UpdateURL.empty()) tmUpdateCheck->start();
  FUpdateSchedule.CheckNow();
  if (FOptions.ShowAtStart) show();
}

// Clearing only the minimized bit keeps other window state such as maximized. A page outside the
// tab range, such as -1, leaves the current tab selected.
void TVelmoControlPanelForm::ShowRequest(int Page) {
  show();
  setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
  if (Page >= 0 && Page < pcControl->count()) pcControl->setCurrentIndex(Page);
}

// LoadLoginInfo runs before the snapshot, so the snapshot holds the freshly loaded credentials.
void TVelmoControlPanelForm::PrepareTrayMenu() {
  LoadLoginInfo();
  const TLoginInfo login = SessionSnapshot().LoginInfo;
  // Sign Out is enabled when any of the user name, password or token is non-empty.
  mnSignOut->setEnabled(!login.UserName.empty() || !login.Password.empty() || !login.AuthToken.empty());
  GetSettingsAdjustUI();
}

void TVelmoControlPanelForm::StartToolItem(const std::string& ExeName) {
  StartTool(FOptions.ProgramFolder, ExeName);
}

void TVelmoControlPanelForm::tiTrayClick() { StartToolItem(kExplorerExe); }

void TVelmoControlPanelForm::mnControlPanelClick() { ShowRequest(cpConnection); }

// The About window is made once, parented to this form, and reused on later clicks.
void TVelmoControlPanelForm::btAboutClick() {
  if (!FAboutForm) FAboutForm = new TAboutForm(this);
  FAboutForm->show();
  FAboutForm->raise();
}

// Any exception from signing out stops here, so none leaves this menu handler.
void TVelmoControlPanelForm::mnSignOutClick() {
  try {
    SignOutAndForget();
  } catch (...) {
  }
}

void TVelmoControlPanelForm::mnExitClick() {
  // The drives still being reconnected are not waited for.
  FRestoreStop.request_stop();
  // One pass of events runs before the window hides and the event loop is told to quit.
  QCoreApplication::processEvents();
  hide();
  QCoreApplication::quit();
}

void TVelmoControlPanelForm::tmUpdateCheckTimer() { FUpdateSchedule.Tick(); }

// Closing only hides the window; the program keeps running in the tray until Exit.
void TVelmoControlPanelForm::closeEvent(QCloseEvent* Event) {
  Event->ignore();
  hide();
}

void TVelmoControlPanelForm::showEvent(QShowEvent* Event) {
  // The base handler runs first, then FormShow, on every show and not only the first.
  QWidget::showEvent(Event);
  FormShow();
}
