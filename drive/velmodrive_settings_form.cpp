// The window itself: creation, its settings controls and the drive list.
#include "drive/velmodrive_settings_form.h"

#include "client/drive_messages.h"
#include "drive/ui_automation_controls.h"

#include "drive/drive_upload_handoff.h"

#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/shell_folders.h"
#include "client/tarvik_api_settings.h"
#include "client/ui/qxutils_dialogs.h"
#include "client/velmoapps_common.h"
#include "drive/configured_drives.h"
#include "drive/drive_cache.h"
#include "drive/settings_value_editors.h"
#include "platform/file_systems.h"
#include "platform/folders.h"
#include "platform/prompts.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <filesystem>

// Set by the destructor here. Until it is set, closeEvent turns a close into a hide. The
// clean-up's stop test also reads it, so a running clean-up ends between two files once it is set.
std::atomic<bool> DrivesStopping{false};

namespace {

constexpr auto HKCU = platform::Registry::CurrentUser;

QString q(const std::string& s) { return QString::fromStdString(s); }

// A function-local static shared by every form. It stays empty until SetSearchWindowFactory fills
// it, and CreateSearchWindow then returns nullptr.
std::function<QWidget*(QWidget*)>& search_factory() {
  static std::function<QWidget*(QWidget*)> f;
  return f;
}

// Shared the same way. While it is empty, btDriveEditClick only writes a log line and opens no
// editor.
std::function<QWidget*(TVelmoDriveSettingsForm&, int)>& drive_editor_factory() {
  static std::function<QWidget*(TVelmoDriveSettingsForm&, int)> f;
  return f;
}

// A plain label whose text may hold one link; clicks on the link go to the handler.
QLabel* link_label(QWidget* parent, const char* name) {
  // External links are off, so a click emits linkActivated with the raw href. The hrefs in this
  // form carry setting values or indexes, such as "24", not addresses.
  auto* label = new UIAutomation::TLinkLabel(parent);
  label->setObjectName(QLatin1String(name));
  label->setTextFormat(Qt::RichText);
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  label->setOpenExternalLinks(false);
  return label;
}

QCheckBox* check_box(QWidget* parent, const char* name, const char* caption = "") {
  auto* box = new UIAutomation::TCheckBox(QString::fromLatin1(caption), parent);
  box->setObjectName(QLatin1String(name));
  return box;
}

QPushButton* push_button(QWidget* parent, const char* name, const char* caption, const char* hint) {
  auto* b = new UIAutomation::TButton(QString::fromLatin1(caption), parent);
  b->setObjectName(QLatin1String(name));
  b->setToolTip(QString::fromLatin1(hint));
  return b;
}

// Only two codes get their own text; any other code becomes "Error N.", for example 2 gives "Error
// 2.".
std::string registry_error_text(unsigned code) {
  switch (code) {
    case 5: return "Access is denied.";
    case 87: return "The parameter is incorrect.";
    default: return "Error " + std::to_string(code) + ".";
  }
}

// Escapes the text so it shows literally. It is used for labels fixed by the defaults file, which
// carry no link and so cannot be clicked to edit.
QString html(const QString& s) { return s.toHtmlEscaped(); }

}  // namespace

void TVelmoDriveSettingsForm::SetSearchWindowFactory(std::function<QWidget*(QWidget*)> Factory) {
  search_factory() = std::move(Factory);
}

QWidget* TVelmoDriveSettingsForm::CreateSearchWindow() {
  // Returns nullptr when no factory was set; the factory receives this form as its parent
  // argument.
  return search_factory() ? search_factory()(this) : nullptr;
}

void TVelmoDriveSettingsForm::SetDriveEditorFactory(
    std::function<QWidget*(TVelmoDriveSettingsForm&, int)> Factory) {
  drive_editor_factory() = std::move(Factory);
}

// FAlive is shared with the clean-up's stop test through a weak pointer, so the test still answers
// after the form is gone.
TVelmoDriveSettingsForm::TVelmoDriveSettingsForm(bool ShowAtStart)
    : QWidget(nullptr), FAlive(std::make_shared<bool>(true)), FCacheCleanup(std::make_unique<TCacheCleanup>()) {
  setObjectName(QStringLiteral("TVelmoDriveSettingsForm"));
  // The default handler ends the event loop. closeEvent calls it only once DrivesStopping is set.
  OnTerminate = [] { QCoreApplication::quit(); };
  // The clock can be replaced. By default it gives the current time in seconds, which
  // tmCacheDeleteTimer hands to the clean-up as "now".
  CacheClock = [] { return std::time(nullptr); };
  setWindowTitle(QString::fromLatin1(kApplicationTitle));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  // Width is fixed at 500, and the height may only vary between 527 and 546.
  setFixedWidth(500);
  setMinimumHeight(527);
  setMaximumHeight(546);
  resize(500, 530);
  // The controls must exist before FormCreate, which sets their palette, texts and check states.
  CreateControls();
  CreateTray();
  FormCreate();
  // Centres the window on the primary screen's free area; this step is skipped when there is no
  // screen.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  if (ShowAtStart) show();
  // The start-up step runs from the event loop, once the window exists.
  QTimer::singleShot(0, this, [this] { AfterStart(); });
}

// The order matters. FAlive and DrivesStopping are set first so the clean-up's stop test answers
// true, and then Stop joins its thread. Next the drives are unmounted, each in its own try, so one
// failure neither skips the rest nor lets the destructor throw. Only after that are the hand-off
// and the spreadsheet options taken down.
TVelmoDriveSettingsForm::~TVelmoDriveSettingsForm() {
  *FAlive = false;
  FEnding = true;
  DrivesStopping = true;
  Stopped = true;
  // A clean-up at work ends after its current file; its thread is joined here, so it
  // never runs on into the end of the program.
  FCacheCleanup->Stop();
  for (auto& drive : Drives) {
    try {
      drive->Unmount();
    } catch (...) {
    }
  }
  Drives.clear();
  StopUploadHandoff();
  RemoveExcelOptions();
  delete FSearchWindow;
  FWindow.reset();
}

// Every control gets an object name so it can be found by that name. The link labels carry their
// current value in the href, and each label's handler receives that value.
void TVelmoDriveSettingsForm::CreateControls() {
  InstallAutomationProviders();
  auto* layout = new QVBoxLayout(this);

  gbSignIn = new QGroupBox(this);
  gbSignIn->setObjectName(QStringLiteral("gbSignIn"));
  auto* signIn = new QVBoxLayout(gbSignIn);
  lbSigned = new UIAutomation::TStaticText(QStringLiteral("Not signed in."), gbSignIn);
  lbSigned->setObjectName(QStringLiteral("lbSigned"));
  lbSigned->setAlignment(Qt::AlignHCenter);
  lbSigned->setTextFormat(Qt::PlainText);
  lbSignInOut = link_label(gbSignIn, "lbSignInOut");
  signIn->addWidget(lbSigned);
  signIn->addWidget(lbSignInOut, 0, Qt::AlignHCenter);
  layout->addWidget(gbSignIn);
  connect(lbSignInOut, &QLabel::linkActivated, this, [this](const QString&) { lbSignInOutClick(); });

  lvDrives = new QTreeWidget(this);
  lvDrives->setObjectName(QStringLiteral("lvDrives"));
  lvDrives->setColumnCount(2);
  lvDrives->setHeaderLabels({QStringLiteral("Velmo Drive"), QStringLiteral("Cloud Folder")});
  lvDrives->setColumnWidth(0, 100);
  lvDrives->header()->setStretchLastSection(true);
  lvDrives->setRootIsDecorated(false);
  lvDrives->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvDrives->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvDrives->setFixedHeight(90);
  lvDrives->setContextMenuPolicy(Qt::CustomContextMenu);
  pmDrives = new QMenu(this);
  pmDrives->setObjectName(QStringLiteral("pmDrives"));
  miDriveEdit = pmDrives->addAction(QStringLiteral("Edit Drive..."));
  miDriveEdit->setObjectName(QStringLiteral("miDriveEdit"));
  pmDrives->setDefaultAction(miDriveEdit);
  connect(lvDrives, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // The menu only pops up while its single action is visible, which lvDrivesSelectItem allows
    // only for one drive with no cloud folder.
    if (miDriveEdit->isVisible()) pmDrives->popup(lvDrives->viewport()->mapToGlobal(at));
  });
  connect(lvDrives, &QTreeWidget::itemSelectionChanged, this, [this] { lvDrivesSelectItem(); });
  connect(lvDrives, &QTreeWidget::itemDoubleClicked, this, [this] {
    // A double-click opens the editor only under the same conditions as the menu action.
    if (miDriveEdit->isVisible() && miDriveEdit->isEnabled()) btDriveEditClick();
  });
  connect(miDriveEdit, &QAction::triggered, this, [this] { btDriveEditClick(); });
  layout->addWidget(lvDrives);

  auto* cache = new QGroupBox(this);
  cache->setObjectName(QStringLiteral("gbCache"));
  auto* c = new QVBoxLayout(cache);
  lbCacheFolder = new UIAutomation::TStaticText(QStringLiteral("File cache folder"), cache);
  lbCacheFolder->setObjectName(QStringLiteral("lbCacheFolder"));
  c->addWidget(lbCacheFolder);
  auto* folderRow = new QHBoxLayout;
  edCacheFolder = new UIAutomation::TEdit(cache);
  edCacheFolder->setObjectName(QStringLiteral("edCacheFolder"));
  edCacheFolder->setReadOnly(true);
  btCacheFolder = push_button(cache, "btCacheFolder", "...", "Change cache folder");
  btCacheFolder->setFixedWidth(32);
  btCacheView = push_button(cache, "btCacheView", "Browse", "Browse cache folder.");
  btCacheClear = push_button(cache, "btCacheClear", "Clear", "Move cache folder to the Recycle Bin.");
  folderRow->addWidget(edCacheFolder, 1);
  folderRow->addWidget(btCacheFolder);
  folderRow->addWidget(btCacheView);
  folderRow->addWidget(btCacheClear);
  c->addLayout(folderRow);
  // Lets eventFilter turn a click on the read-only edit into a folder choice.
  edCacheFolder->installEventFilter(this);

  ckCacheClean = check_box(cache, "ckCacheClean", "Delete cached files when Windows shuts down");
  c->addWidget(ckCacheClean);
  // Each row is a check box without a caption followed by a link label whose text serves as the
  // caption. The pointers are passed by reference so the form's members receive the new controls.
  auto linked_row = [&](QCheckBox*& box, const char* boxName, QLabel*& label, const char* labelName) {
    auto* row = new QHBoxLayout;
    box = check_box(cache, boxName);
    label = link_label(cache, labelName);
    row->addWidget(box);
    row->addWidget(label, 1);
    c->addLayout(row);
  };
  linked_row(ckCacheDelete, "ckCacheDelete", lbCacheDeleteTimeout, "lbCacheDeleteTimeout");
  linked_row(ckCacheDeleteUpload, "ckCacheDeleteUpload", lbCacheDeleteUpload, "lbCacheDeleteUpload");
  linked_row(ckLimitCacheSize, "ckLimitCacheSize", lbLimitCacheSize, "lbLimitCacheSize");
  // This row is created but hidden. Its check state and size are still read into the controls and
  // written by btOkClick.
  ckLimitCacheSize->hide();
  lbLimitCacheSize->hide();
  ckIconsOnly = check_box(cache, "ckIconsOnly", "Always show icons, never thumbnails (avoid unwanted downloads)");
  ckNoFolderTips = check_box(cache, "ckNoFolderTips",
                             "Don't display contents in folder tips (avoid unwanted recursive requests)");
  c->addWidget(ckIconsOnly);
  c->addWidget(ckNoFolderTips);
  lbFolderRefresh = link_label(cache, "lbFolderRefresh");
  c->addWidget(lbFolderRefresh);
  linked_row(ckExcludeUpload, "ckExcludeUpload", llUploadExclusion, "llUploadExclusion");
  // The href here is a fixed word, not a value; llUploadExclusionLinkClick ignores the link it
  // gets.
  llUploadExclusion->setText(
      QStringLiteral("Do not upload files matching <a href=\"ExclusionList\">the exclusion list</a>"));
  layout->addWidget(cache, 1);

  auto* buttons = new QHBoxLayout;
  btOk = push_button(this, "btOk", "OK", "Apply settings.");
  btOk->setDefault(true);
  btCancel = push_button(this, "btCancel", "Cancel", "Hide settings.");
  btExit = push_button(this, "btExit", "Exit", "Stop Velmo Drive and exit.");
  buttons->addWidget(btExit);
  buttons->addStretch();
  buttons->addWidget(btOk);
  buttons->addWidget(btCancel);
  layout->addLayout(buttons);

  connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
  connect(btCancel, &QPushButton::clicked, this, [this] { btCancelClick(); });
  connect(btExit, &QPushButton::clicked, this, [this] { mnExitClick(); });
  connect(btCacheFolder, &QPushButton::clicked, this, [this] { btCacheFolderClick(); });
  connect(btCacheView, &QPushButton::clicked, this, [this] { btCacheViewClick(); });
  connect(btCacheClear, &QPushButton::clicked, this, [this] { btCacheClearClick(); });
  connect(ckCacheClean, &QCheckBox::clicked, this, [this] { ckCacheCleanClick(); });
  connect(ckExcludeUpload, &QCheckBox::clicked, this, [this] { ckExcludeUploadClick(); });
  connect(ckIconsOnly, &QCheckBox::clicked, this, [this] { ckIconsOnlyClick(); });
  connect(ckNoFolderTips, &QCheckBox::clicked, this, [this] { ckNoFolderTipsClick(); });
  connect(lbCacheDeleteTimeout, &QLabel::linkActivated, this,
          [this](const QString& l) { lbCacheDeleteTimeoutLinkClick(l); });
  connect(lbCacheDeleteUpload, &QLabel::linkActivated, this,
          [this](const QString& l) { lbCacheDeleteUploadLinkClick(l); });
  connect(lbLimitCacheSize, &QLabel::linkActivated, this, [this](const QString& l) { lbLimitCacheSizeLinkClick(l); });
  connect(lbFolderRefresh, &QLabel::linkActivated, this, [this](const QString& l) { lbFolderRefreshClick(l); });
  connect(llUploadExclusion, &QLabel::linkActivated, this,
          [this](const QString& l) { llUploadExclusionLinkClick(l); });

  // Only the timer's handler is connected here; its interval and start are not set in this file.
  tmCacheDelete = new QTimer(this);
  tmCacheDelete->setObjectName(QStringLiteral("tmCacheDelete"));
  tmTrayAnimation = new QTimer(this);
  tmTrayAnimation->setObjectName(QStringLiteral("tmTrayAnimation"));
  // Each tick flips the tray image between 1 and 0 through 1 - FTrayImageIndex: 1, 0, 1, and so on
  // every 500 ms.
  tmTrayAnimation->setInterval(500);
  connect(tmCacheDelete, &QTimer::timeout, this, [this] { tmCacheDeleteTimer(); });
  connect(tmTrayAnimation, &QTimer::timeout, this, [this] { SetTrayImage(1 - FTrayImageIndex); });
}

void TVelmoDriveSettingsForm::FormCreate() {
  // Step 1 sits in a try, so a failure with the link colour, the messages or the tray image does
  // not stop the settings from being read.
  InitializeTarvikAPI();
  // 1. Link look, program messages, tray images.
  try {
    QPalette palette = lbSignInOut->palette();
    palette.setColor(QPalette::Link, palette.color(QPalette::Highlight));
    lbSignInOut->setPalette(palette);
    RegisterMessages();
    SetTrayImage(1);
  } catch (...) {
  }
  // 2. The settings and the controls that show them.
  ReadDriveSettings();
  ReadSettingsIntoControls();
  // 3. The messages of the upload hand-off and the folder refresh.
  FFileMessage = platform::messages::register_message("Velmo.FileMessage");
  FFileEditMessage = platform::messages::register_message("Velmo.FileEditMessage");
  FFileMessageNoWindow = platform::messages::register_message("Velmo.FileMessage.NoWindow");
  FNotifyMessage = platform::messages::register_message("Velmo.NotifyMessage");
  FFolderRefreshMessage = platform::messages::register_message("Velmo.FolderRefreshMessage");
  FUploaderClosedMessage = platform::messages::register_message(kUploaderClosedMessageName);
  // 4. The drives, which hand their changed files over.
  SetUpUploadHandoff();
  try {
    // Errors from GetDrives are swallowed so that the remaining steps, including the log line and
    // the autostart check, still run.
    GetDrives();
  } catch (...) {
  }
  // Read after GetDrives, because a cache folder forced by the defaults file replaces the stored
  // one there.
  FCacheFolderInUse = DriveSettingsSnapshot().CacheFolder;
  // 5. The spreadsheet program's network options.
  WriteExcelOptions();
  // 6. The start in the log.
  DriveWriteLog("Started " + platform::folders::program_dir() + "/" + platform::folders::program_file_name() +
                    " [v." + kDriveVersion + "]",
                "started", true);
  // 7. Autostart.
  CheckAutostart();
}

void TVelmoDriveSettingsForm::ReadSettingsIntoControls() {
  const TDriveSettings s = DriveSettingsSnapshot();
  // The shutdown clean-up box reads its stored value directly; the other boxes come from the
  // settings snapshot.
  ckCacheClean->setChecked(ReadDriveValue("ClearCacheOnShutdown") == "1");
  ckCacheDelete->setChecked(s.Cache.Delete);
  ckCacheDeleteUpload->setChecked(s.Cache.DeleteUpload);
  ckLimitCacheSize->setChecked(s.Cache.LimitCache);
  ckExcludeUpload->setChecked(s.ExcludeUpload);
  edCacheFolder->setText(q(s.CacheFolder));
  lbFolderRefresh->setText(FolderRefreshLabel(s.FolderRefreshIndex));
  lbCacheDeleteTimeout->setText(CacheDeleteTimeoutLabel(s.Cache.DeleteTimeout));
  lbCacheDeleteUpload->setText(CacheDeleteUploadLabel(s.Cache.DeleteUploadSize));
  lbLimitCacheSize->setText(LimitCacheSizeLabel(s.Cache.LimitCacheSize));
  // Also sets the two boxes that are backed by the user's registry values.
  FormActivate();
}

// ---- Labels ---------------------------------------------------------------------------------

QString TVelmoDriveSettingsForm::FolderRefreshLabel(int Index) {
  // The href is the index into FolderRefreshPeriods and the text is that entry's caption. Index
  // must be within the table, since it is used unchecked.
  return QStringLiteral("Refresh folders contents cached for more than <a href=\"%1\">%2</a>")
      .arg(Index)
      .arg(QString::fromLatin1(FolderRefreshPeriods[Index].Caption));
}

QString TVelmoDriveSettingsForm::CacheDeleteTimeoutLabel(std::int64_t Hours) {
  // Both the href and the visible number hold the value. For 24 this gives <a href="24">24
  // hours</a>, which is the form ReplaceLinkValue looks for.
  return QStringLiteral("Delete files cached for more than <a href=\"%1\">%1 hours</a>").arg(Hours);
}

QString TVelmoDriveSettingsForm::CacheDeleteUploadLabel(std::int64_t MB) {
  return QStringLiteral("Delete cached files larger than <a href=\"%1\">%1 MB</a> after upload").arg(MB);
}

QString TVelmoDriveSettingsForm::LimitCacheSizeLabel(std::int64_t GB) {
  return QStringLiteral("Delete cached files to limit the cache size to <a href=\"%1\">%1 GB</a>").arg(GB);
}

// Replaces the href and the first word of the link text together, ignoring case. For example, with
// Old "24" and New "48", <a href="24">24 hours becomes <a href="48">48 hours. When the label no
// longer holds that form, such as after the defaults file fixed it, nothing is replaced.
QString TVelmoDriveSettingsForm::ReplaceLinkValue(const QString& Label, const QString& Old, const QString& New) {
  QString result = Label;
  result.replace(QStringLiteral("<a href=\"%1\">%1").arg(Old), QStringLiteral("<a href=\"%1\">%1").arg(New),
                 Qt::CaseInsensitive);
  return result;
}

// ---- Drives ---------------------------------------------------------------------------------

void TVelmoDriveSettingsForm::GetDrives() {
  // Rebuilds the drive list. Values forced by the defaults file overwrite the settings and lock
  // their controls, and the drives come from that file. The single registry drive is used only
  // when the file gives none.
  Drives.clear();
  lvDrives->clear();
  miDriveEdit->setVisible(false);

  const std::string defaultsFile = LockSession()->DefaultsFileName;
  TMemIniFile ini;
  if (!defaultsFile.empty() && LoadDefaultsIni(defaultsFile, ini)) {
    try {
      const TForcedDriveDefaults forced = ReadForcedDriveDefaults(ini);
      // Cache folder.
      try {
        std::string folder = DriveSettingsSnapshot().CacheFolder;
        if (forced.CacheFolder) {
          const std::string expanded = ExpandPath(*forced.CacheFolder);
          // A forced folder is used only if it is usable, could be created and was prepared.
          // Otherwise it is logged and GetCacheFolder supplies the folder.
          if (IsUsableCacheFolder(expanded) && CreateCacheFolder(expanded) && TCacheFolder(expanded).Prepare()) {
            folder = expanded;
          } else {
            DriveWriteLog("DriveCacheFolder of the defaults file is unusable: \"" + *forced.CacheFolder + "\"",
                          "settings", true);
            folder = GetCacheFolder();
          }
        }
        LockDriveSettings()->CacheFolder = folder;
        edCacheFolder->setText(q(folder));
      } catch (...) {
        // Any error in the folder step also falls back to GetCacheFolder, so the settings always
        // end up holding some folder.
        const std::string folder = GetCacheFolder();
        LockDriveSettings()->CacheFolder = folder;
        edCacheFolder->setText(q(folder));
      }
      // Refresh period.
      if (forced.FolderRefreshIndex) {
        auto s = LockDriveSettings();
        s->FolderRefreshIndex = *forced.FolderRefreshIndex;
        // The timeout in seconds is looked up from the same table by the forced index.
        s->FolderRefreshTimeout = FolderRefreshPeriods[s->FolderRefreshIndex].Seconds;
      }
      lbFolderRefresh->setText(FolderRefreshLabel(DriveSettingsSnapshot().FolderRefreshIndex));
      // Clean-up at shutdown.
      if (forced.CacheClean) {
        // Only the box is checked and disabled here; ClearCacheOnShutdown itself is not written.
        ckCacheClean->setChecked(true);
        ckCacheClean->setEnabled(false);
      }
      // Delete after upload.
      if (forced.DeleteUploadSize > 0) {
        {
          auto s = LockDriveSettings();
          s->Cache.DeleteUpload = true;
          s->Cache.DeleteUploadSize = forced.DeleteUploadSize;
        }
        ckCacheDeleteUpload->setChecked(true);
        ckCacheDeleteUpload->setEnabled(false);
        // The label is replaced by escaped text without a link, for example "Delete cached files
        // larger than 100 MB after upload", so the value can no longer be clicked and edited.
        lbCacheDeleteUpload->setText(html(QStringLiteral("Delete cached files larger than %1 MB after upload")
                                              .arg(forced.DeleteUploadSize)));
      }
      // Delete old files.
      if (forced.DeleteTimeout > 0) {
        {
          auto s = LockDriveSettings();
          s->Cache.Delete = true;
          s->Cache.DeleteTimeout = forced.DeleteTimeout;
        }
        ckCacheDelete->setChecked(true);
        ckCacheDelete->setEnabled(false);
        // Uses the singular for exactly 1: "1 hour", otherwise for example "12 hours".
        lbCacheDeleteTimeout->setText(html(QStringLiteral("Delete files cached for more than %1 %2")
                                               .arg(forced.DeleteTimeout)
                                               .arg(forced.DeleteTimeout == 1 ? QStringLiteral("hour")
                                                                              : QStringLiteral("hours"))));
      }
      // The drives of the installation.
      for (const TDriveDefinition& d : ReadDefaultsFileDrives(ini))
        Drives.push_back(std::make_unique<TUploadDrive>(d.Letter, d.Label, d.Folder));
    } catch (...) {
      // What was applied before the error stays.
    }
  }
  // This covers the case where there is no defaults file, it could not be read, or it listed no
  // drives. Only in that case is the edit action made visible.
  if (Drives.empty()) {
    const TDriveDefinition d = ReadRegistryDrive();
    Drives.push_back(std::make_unique<TUploadDrive>(d.Letter, d.Label, d.Folder));
    miDriveEdit->setVisible(true);
  }
  // The options are applied and the list filled only after Drives holds its final contents.
  ApplyDriveOptions();
  lvDrivesData();
}

// Adds one row per drive in the order of Drives, so a row index is also an index into Drives. An
// empty folder is shown as "%CloudRoot%".
void TVelmoDriveSettingsForm::lvDrivesData() {
  lvDrives->clear();
  for (const auto& drive : Drives) {
    auto* item = new QTreeWidgetItem(lvDrives);
    item->setText(0, q(drive->DriveLabel() + " (" + drive->DriveLetter() + ")"));
    item->setText(1, drive->DriveFolder().empty() ? QStringLiteral("%CloudRoot%") : q(drive->DriveFolder()));
  }
}

void TVelmoDriveSettingsForm::lvDrivesSelectItem() {
  const bool selected = !lvDrives->selectedItems().isEmpty();
  miDriveEdit->setEnabled(selected);
  // Visibility depends on the drives, not on the selection: the action is shown only for exactly
  // one drive with no cloud folder.
  miDriveEdit->setVisible(Drives.size() == 1 && Drives[0]->DriveFolder().empty());
}

void TVelmoDriveSettingsForm::btDriveEditClick() {
  const auto* item = lvDrives->currentItem();
  // This index is passed to the editor factory as an index into Drives, which relies on
  // lvDrivesData's order.
  const int index = item ? lvDrives->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(item)) : -1;
  if (index < 0) return;
  if (!drive_editor_factory()) {
    DriveWriteLog("The drive editor is not available", "settings");
    return;
  }
  if (QWidget* editor = drive_editor_factory()(*this, index)) editor->show();
}

void TVelmoDriveSettingsForm::SetDrives() {
  // Letter and label are stored only when there is exactly one drive and one row.
  if (lvDrives->topLevelItemCount() == 1 && Drives.size() == 1) {
    WriteDriveValue("DriveLetter", Drives[0]->DriveLetter());
    WriteDriveValue("DriveLabel", Drives[0]->DriveLabel());
  }
  try {
    // Remounts on both paths. If unmounting throws, the drives are mounted again before the error
    // goes on to the caller, so they are not left down.
    UnmountAll();
  } catch (...) {
    MountAll();
    throw;
  }
  MountAll();
}

// ---- Buttons ----------------------------------------------------------------------------------

void TVelmoDriveSettingsForm::btOkClick() {
  const int index = DriveSettingsSnapshot().FolderRefreshIndex;
  // What is stored under this name is the refresh index, not a number of seconds.
  WriteDriveValue("FolderRefreshTimeout", std::to_string(index));
  std::string folder = ExpandPath(edCacheFolder->text().trimmed().toStdString());
  if (folder != DriveSettingsSnapshot().CacheFolder) {
    // The folder may have filled since it was chosen: it is checked again, and the cache
    // stays where it is when it is refused.
    const std::string refusal = CacheFolderRefusal(folder);
    if (!refusal.empty()) {
      platform::prompts()->message_box(kApplicationTitle, refusal, platform::MessageButtons::Ok,
                                       platform::MessageIcon::Information);
      // On refusal the cache stays at the current folder, and the edit shows that folder again.
      folder = DriveSettingsSnapshot().CacheFolder;
      edCacheFolder->setText(q(folder));
    }
  }
  // The folder is written before the settings are locked. Any error from WriteDriveValue is not
  // checked.
  WriteDriveValue("CacheFolder", folder);
  TDriveSettings s;
  {
    // The three boxes are copied in under the lock. The timeouts and sizes in the settings were
    // already changed by the link editors, and s is a copy taken under the same lock.
    auto access = LockDriveSettings();
    access->CacheFolder = folder;
    access->Cache.Delete = ckCacheDelete->isChecked();
    access->Cache.DeleteUpload = ckCacheDeleteUpload->isChecked();
    access->ExcludeUpload = ckExcludeUpload->isChecked();
    s = *access;
  }
  // The results of creating and preparing the folder are not checked here.
  CreateCacheFolder(folder);
  TCacheFolder(folder).Prepare();
  auto sw = [](bool on) { return std::string(on ? "1" : "0"); };
  WriteDriveValue("FileCacheDelete", sw(s.Cache.Delete));
  WriteDriveValue("FileCacheDeleteTimeout", std::to_string(s.Cache.DeleteTimeout));
  WriteDriveValue("FileCacheDeleteUpload", sw(s.Cache.DeleteUpload));
  WriteDriveValue("FileCacheDeleteUploadSize", std::to_string(s.Cache.DeleteUploadSize));
  WriteDriveValue("FileCacheLimit", sw(s.Cache.LimitCache));
  WriteDriveValue("FileCacheLimitSizeGB", std::to_string(s.Cache.LimitCacheSize));
  // With the exclusion on, FileUploadAll is removed; with it off, it is set to "1".
  if (s.ExcludeUpload)
    DeleteDriveValue("FileUploadAll");
  else
    WriteDriveValue("FileUploadAll", "1");
  // Remounting makes the drives pick up the new settings before the window hides.
  SetDrives();
  hide();
}

// Only hides: a close would end the program while the drives are stopped.
void TVelmoDriveSettingsForm::btCancelClick() { hide(); }

void TVelmoDriveSettingsForm::btCacheFolderClick() {
  const std::string chosen =
      BrowseForFolder(DriveSettingsSnapshot().CacheFolder, this, "Select Cache Folder");
  // An empty result, such as a cancelled dialog, changes nothing.
  if (!chosen.empty()) ChooseCacheFolder(chosen);
}

std::string TVelmoDriveSettingsForm::CacheFolderRefusal(const std::string& Folder) {
  // Checks run in order, and the first one that fails gives the message. "\r" starts a new line
  // before the folder path.
  if (Folder == "/" || platform::file_systems::mount_point_of(Folder) == Folder)
    return "Please select a folder, not a drive.";
  if (!IsFolderWritable(Folder)) return "Please select a writeable cache folder.\r" + Folder;
  if (platform::file_systems::is_network_folder(Folder))
    return "Please select a local (non-network) cache folder.\r" + Folder;
  // Clear and the clean-up would take the files of such a folder, and copies would land on them.
  if (!CanHoldCache(Folder)) return "Please select an empty cache folder. This folder holds other files.\r" + Folder;
  return {};
}

void TVelmoDriveSettingsForm::ChooseCacheFolder(const std::string& Folder) {
  // Only the edit changes here. The settings and the cache move when btOkClick accepts the folder,
  // which is checked again at that point.
  const std::string refusal = CacheFolderRefusal(Folder);
  if (!refusal.empty()) {
    platform::prompts()->message_box(kApplicationTitle, refusal, platform::MessageButtons::Ok,
                                     platform::MessageIcon::Information);
    return;
  }
  edCacheFolder->setText(q(Folder));
}

void TVelmoDriveSettingsForm::btCacheViewClick() { ShellOpen(DriveSettingsSnapshot().CacheFolder); }

void TVelmoDriveSettingsForm::btCacheClearClick() { CacheClear(true, false); }

bool TVelmoDriveSettingsForm::CacheClear(bool Confirm, bool DeletePermanently) {
  // Forwards to the global CacheClear with the current drives, folder and logging switch; the
  // button asks for confirmation and does not delete permanently.
  const TDriveSettings s = DriveSettingsSnapshot();
  return ::CacheClear(DrivePointers(), s.CacheFolder, Confirm, DeletePermanently, s.LoggingEnabled);
}

void TVelmoDriveSettingsForm::tmCacheDeleteTimer() {
  const TDriveSettings s = DriveSettingsSnapshot();
  // When deleting old files is off, each tick does nothing.
  if (!s.Cache.Delete) return;
  // Ends between two files when the program ends.
  std::weak_ptr<bool> alive = FAlive;
  // The timeout is clamped to 1 << 20 before the cast to int. For example, 5,000,000 hours becomes
  // 1,048,576.
  FCacheCleanup->Start(s.CacheFolder, static_cast<int>(std::min<std::int64_t>(s.Cache.DeleteTimeout, 1 << 20)),
                       CacheClock(), s.LoggingEnabled, [alive] {
                         // Stops when the form is gone, when the destructor has cleared the flag,
                         // or when the drives are stopping.
                         auto a = alive.lock();
                         return !a || !*a || DrivesStopping.load();
                       });
}

void TVelmoDriveSettingsForm::EndSession() {
  // The decision follows the box, which the defaults file may have checked and locked without
  // storing the value.
  if (!ckCacheClean->isChecked()) return;
  const TDriveSettings s = DriveSettingsSnapshot();
  DeleteCacheFolder(s.CacheFolder, s.LoggingEnabled);
}

// ---- Check boxes that act at once ----------------------------------------------------------

void TVelmoDriveSettingsForm::ckCacheCleanClick() {
  // After writing, the box is set from the value read back. A failed write therefore puts the box
  // back to the stored state.
  if (!WriteDriveValue("ClearCacheOnShutdown", ckCacheClean->isChecked() ? "1" : "0"))
    ShowNotification("Could not set the \"" + ckCacheClean->text().toStdString() + "\" option.", neCommon);
  ckCacheClean->setChecked(ReadDriveValue("ClearCacheOnShutdown") == "1");
}

void TVelmoDriveSettingsForm::ckExcludeUploadClick() {
  // Takes effect at once and is stored now, not on OK.
  const bool on = ckExcludeUpload->isChecked();
  LockDriveSettings()->ExcludeUpload = on;
  if (on)
    DeleteDriveValue("FileUploadAll");
  else
    WriteDriveValue("FileUploadAll", "1");
}

void TVelmoDriveSettingsForm::ckIconsOnlyClick() {
  // Read back after writing, so the box shows what is actually stored.
  const unsigned error = RegWriteDWORD(HKCU, kExplorerAdvancedKey, "IconsOnly", ckIconsOnly->isChecked() ? 1 : 0);
  if (error != 0) ShowNotification("Could not set the IconsOnly value.\r" + registry_error_text(error), neCommon);
  ckIconsOnly->setChecked(RegReadDWORD(HKCU, kExplorerAdvancedKey, "IconsOnly") == 1);
  // The second value is written as the inverse of the box (checked gives 0). Its result is not
  // checked.
  RegWriteDWORD(HKCU, kExplorerPoliciesKey, "DisableThumbnailsOnNetworkFolders", ckIconsOnly->isChecked() ? 0 : 1);
  RefreshExplorerWindow({});
}

void TVelmoDriveSettingsForm::ckNoFolderTipsClick() {
  // Stored inverted: a checked box writes 0, and the box reads as checked when the value is 0.
  const unsigned error =
      RegWriteDWORD(HKCU, kExplorerAdvancedKey, "FolderContentsInfoTip", ckNoFolderTips->isChecked() ? 0 : 1);
  if (error != 0)
    ShowNotification("Could not set the FolderContentsInfoTip value.\r" + registry_error_text(error), neCommon);
  ckNoFolderTips->setChecked(RegReadDWORD(HKCU, kExplorerAdvancedKey, "FolderContentsInfoTip") == 0);
}

void TVelmoDriveSettingsForm::FormActivate() {
  // Runs on every activation, so changes made to these values elsewhere show up in the boxes.
  ckIconsOnly->setChecked(RegReadDWORD(HKCU, kExplorerAdvancedKey, "IconsOnly") == 1);
  ckNoFolderTips->setChecked(RegReadDWORD(HKCU, kExplorerAdvancedKey, "FolderContentsInfoTip") == 0);
}

// ---- Link editors ------------------------------------------------------------------------------

void TVelmoDriveSettingsForm::lbCacheDeleteTimeoutLinkClick(const QString& Link) {
  // The editor starts from the value in the href. Results below 1 become 1, for example 0 becomes
  // 1. The settings and the label change at once, and the registry is written on OK.
  auto* editor = new TNumberValueForm(this, QStringLiteral("Cache Timeout"), Link.toLongLong(), 0,
                                      [this, Link](std::int64_t value) {
                                        value = std::max<std::int64_t>(value, 1);
                                        LockDriveSettings()->Cache.DeleteTimeout = value;
                                        lbCacheDeleteTimeout->setText(ReplaceLinkValue(
                                            lbCacheDeleteTimeout->text(), Link, QString::number(value)));
                                      });
  editor->show();
}

void TVelmoDriveSettingsForm::lbCacheDeleteUploadLinkClick(const QString& Link) {
  // Results below 50 become 50, so 20 becomes 50. Like the other link editors, this only changes
  // the settings and the label.
  auto* editor = new TNumberValueForm(this, QStringLiteral("File Size (MB)"), Link.toLongLong(), 0,
                                      [this, Link](std::int64_t value) {
                                        value = std::max<std::int64_t>(value, 50);
                                        LockDriveSettings()->Cache.DeleteUploadSize = value;
                                        lbCacheDeleteUpload->setText(ReplaceLinkValue(
                                            lbCacheDeleteUpload->text(), Link, QString::number(value)));
                                      });
  editor->show();
}

void TVelmoDriveSettingsForm::lbLimitCacheSizeLinkClick(const QString& Link) {
  // The minimum is 1 GB. The row is hidden, so this editor is only reached if the label is shown.
  auto* editor = new TNumberValueForm(this, QStringLiteral("Cache Size Limit (GB)"), Link.toLongLong(), 0,
                                      [this, Link](std::int64_t value) {
                                        value = std::max<std::int64_t>(value, 1);
                                        LockDriveSettings()->Cache.LimitCacheSize = value;
                                        lbLimitCacheSize->setText(ReplaceLinkValue(lbLimitCacheSize->text(), Link,
                                                                                   QString::number(value)));
                                      });
  editor->show();
}

void TVelmoDriveSettingsForm::lbFolderRefreshClick(const QString&) {
  QStringList captions;
  for (const auto& period : FolderRefreshPeriods) captions << QString::fromLatin1(period.Caption);
  // The editor starts at the stored index. The choice updates the index, the timeout from the
  // table and the label, and ApplyDriveOptions applies it to the drives at once. The index is
  // stored on OK.
  auto* editor = new TComboValueForm(this, QStringLiteral("Folder Refresh Timeout"), captions,
                                     DriveSettingsSnapshot().FolderRefreshIndex, 0, [this](int index) {
                                       {
                                         auto s = LockDriveSettings();
                                         s->FolderRefreshIndex = index;
                                         s->FolderRefreshTimeout = FolderRefreshPeriods[index].Seconds;
                                       }
                                       lbFolderRefresh->setText(FolderRefreshLabel(index));
                                       ApplyDriveOptions();
                                     });
  editor->show();
}

void TVelmoDriveSettingsForm::llUploadExclusionLinkClick(const QString&) {
  QStringList lines;
  for (const std::string& line : UploadExclusionList()) lines << q(line);
  // The list is saved at once, with no OK needed. It is joined with CRLF for SetUploadExclusion
  // and with ";" for the stored value, so {"*.tmp", "~$*"} is stored as "*.tmp;~$*". The second
  // callback supplies the built-in patterns.
  auto* editor = new TMultipleValueForm(
      this, QStringLiteral("Upload Exclusion Items"), lines,
      [](const QStringList& values) {
        SetUploadExclusion(values.join(QStringLiteral("\r\n")).toStdString());
        WriteDriveValue("FileUploadExcludeItems", values.join(QStringLiteral(";")).toStdString());
      },
      [] {
        QStringList builtIn;
        for (const std::string& p : BuiltInExclusionPatterns()) builtIn << q(p);
        return builtIn;
      });
  editor->show();
}

// ---- Window events ----------------------------------------------------------------------------

void TVelmoDriveSettingsForm::closeEvent(QCloseEvent* Event) {
  // While the drives run, a close only hides the window. Once DrivesStopping is set, the close is
  // accepted and OnTerminate runs.
  if (!DrivesStopping) {
    Event->ignore();
    hide();
    return;
  }
  Event->accept();
  if (OnTerminate) OnTerminate();
}

bool TVelmoDriveSettingsForm::eventFilter(QObject* Watched, QEvent* Event) {
  // A click on the folder edit chooses the folder, as the "..." button does.
  if (Watched == edCacheFolder && Event->type() == QEvent::MouseButtonRelease) {
    // Deferred to the event loop so the folder dialog opens after the mouse event has been
    // handled. Returning true keeps the release from the edit.
    QTimer::singleShot(0, this, [this] { btCacheFolderClick(); });
    return true;
  }
  return QWidget::eventFilter(Watched, Event);
}

void TVelmoDriveSettingsForm::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  // The label is re-sized after it is shown and on every resize.
  CenterSignInLink();
}

void TVelmoDriveSettingsForm::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  CenterSignInLink();
}

bool TVelmoDriveSettingsForm::event(QEvent* Event) {
  // Re-reads the registry-backed boxes each time the window becomes active.
  if (Event->type() == QEvent::WindowActivate) FormActivate();
  return QWidget::event(Event);
}

void TVelmoDriveSettingsForm::CenterSignInLink() {
  // Only the size is adjusted; the label is centred by the Qt::AlignHCenter it was added with.
  lbSignInOut->adjustSize();
}
