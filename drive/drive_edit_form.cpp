/*
 * A modeless dialog that edits one entry of the owner's Drives list, picked by SelectedIndex. The
 * constructor only builds the widgets and defers Prepare to the event loop, which fills them from
 * the drive and the free letters. OK writes the chosen letter, the trimmed label and the folder
 * text through TrimDriveFolderText into that drive object. The two free functions hold the letter
 * search and the folder trimming.
 */
#include "drive/drive_edit_form.h"

#include "drive/velmodrive_settings_form.h"
#include "platform/network_drives.h"
#include "platform/prompts.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Characters that no path may hold (the separators "\" and "/" aside).
bool IsPathForbidden(char c) {
  return static_cast<unsigned char>(c) < 32 || c == '<' || c == '>' || c == '|' || c == '"';
}

// Drops characters for which Drop holds from both ends only, leaving the middle as it is; a text
// made only of such characters gives an empty string.
std::string TrimIf(const std::string& Text, bool (*Drop)(char)) {
  std::size_t begin = 0, end = Text.size();
  while (begin < end && Drop(Text[begin])) ++begin;
  while (end > begin && Drop(Text[end - 1])) --end;
  return Text.substr(begin, end - begin);
}

}  // namespace

std::vector<std::string> FreeDriveLetters(const std::string& MountRoot, const std::set<char>& Taken) {
  const std::set<char> mounted = platform::network_drives::letters_in_use(MountRoot);
  std::vector<std::string> out;
  // Runs from Z down to D, so the list, and index 0 of the combo box when no letter is the drive's
  // own, starts at the highest free letter.
  for (char l = 'Z'; l >= 'D'; --l)
    if (!mounted.count(l) && !Taken.count(l)) out.push_back(std::string(1, l) + ":");
  return out;
}

// Each pass runs once, in this order: " :<docs" loses the blank, then ":", then "<", giving
// "docs".
std::string TrimDriveFolderText(const std::string& Text) {
  std::string folder = TrimIf(Text, [](char c) { return c == ' ' || c == '\t'; });
  folder = TrimIf(folder, [](char c) { return c == ':' || c == '*' || c == '?' || c == '='; });
  return TrimIf(folder, IsPathForbidden);
}

TMountForm::TMountForm(TVelmoDriveSettingsForm& Owner, int ASelectedIndex)
    : TValueEditorBase(&Owner), SelectedIndex(ASelectedIndex), FOwner(Owner) {
  setObjectName(QStringLiteral("TMountForm"));
  setWindowTitle(QStringLiteral("Edit Velmo Drive"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  cbDriveLetter = new QComboBox(this);
  cbDriveLetter->setObjectName(QStringLiteral("cbDriveLetter"));
  edDriveLabel = new QLineEdit(QStringLiteral("Velmo Drive"), this);
  edDriveLabel->setObjectName(QStringLiteral("edDriveLabel"));
  edDriveLabel->setMaxLength(32);
  edDriveFolder = new QLineEdit(this);
  edDriveFolder->setObjectName(QStringLiteral("edDriveFolder"));
  // Typing refuses what a path cannot hold and ":", "*", "=" and "?".
  edDriveFolder->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[^<>|\"\\x00-\\x1f:*=?]*")), edDriveFolder));
  lbDriveLetter = new QLabel(QStringLiteral("Drive &Letter"), this);
  lbDriveLetter->setObjectName(QStringLiteral("lbDriveLetter"));
  lbDriveLetter->setBuddy(cbDriveLetter);
  lbDriveLabel = new QLabel(QStringLiteral("Drive L&abel"), this);
  lbDriveLabel->setObjectName(QStringLiteral("lbDriveLabel"));
  lbDriveLabel->setBuddy(edDriveLabel);
  lbDriveFolder = new QLabel(QStringLiteral("Cloud &Folder (leave empty for cloud root folder)"), this);
  lbDriveFolder->setObjectName(QStringLiteral("lbDriveFolder"));
  lbDriveFolder->setBuddy(edDriveFolder);
  form->addRow(lbDriveLetter, cbDriveLetter);
  form->addRow(lbDriveLabel, edDriveLabel);
  layout->addLayout(form);
  layout->addWidget(lbDriveFolder);
  layout->addWidget(edDriveFolder);
  auto* row = new QHBoxLayout;
  row->addStretch();
  btOk = new QPushButton(QStringLiteral("OK"), this);
  btOk->setObjectName(QStringLiteral("btOk"));
  btOk->setDefault(true);
  btCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btCancel->setObjectName(QStringLiteral("btCancel"));
  row->addWidget(btOk);
  row->addWidget(btCancel);
  layout->addLayout(row);
  connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Run after the constructor returns, so Prepare reads the owner's Drives as they are then, and
  // its close() acts on a finished window.
  QTimer::singleShot(0, this, [this] { Prepare(); });
}

void TMountForm::Prepare() {
  cbDriveLetter->clear();
  std::set<char> taken;
  const auto& drives = FOwner.Drives;
  // An index outside the list edits nothing: the title, label and folder keep their constructor
  // defaults and only free letters are offered.
  const bool edited = SelectedIndex >= 0 && SelectedIndex < static_cast<int>(drives.size());
  for (int i = 0; i < static_cast<int>(drives.size()); ++i) {
    const std::string& letter = drives[static_cast<std::size_t>(i)]->DriveLetter();
    // Other drives' letters, upper-cased from their first character, count as taken; the edited
    // drive's own is left out so it stays selectable.
    if (i != SelectedIndex && !letter.empty()) taken.insert(static_cast<char>(std::toupper(letter[0])));
  }
  std::string ownLetter;
  if (edited) {
    const TDrive& drive = *drives[static_cast<std::size_t>(SelectedIndex)];
    setWindowTitle(QStringLiteral("Edit Velmo Drive"));
    ownLetter = drive.DriveLetter();
    // Added first so index 0, selected below, keeps the current letter; the loop below skips it to
    // avoid a duplicate.
    cbDriveLetter->addItem(q(ownLetter));
    edDriveLabel->setText(q(drive.DriveLabel()));
    edDriveFolder->setText(q(drive.DriveFolder()).trimmed());
    const bool hasFolder = !edDriveFolder->text().isEmpty();
    // The folder can only be changed where the drive already has one; a drive on the cloud root
    // cannot be given a folder here.
    edDriveFolder->setEnabled(hasFolder);
    lbDriveFolder->setEnabled(hasFolder);
  }
  for (const auto& letter : FreeDriveLetters(FOwner.DriveOptions()->MountRoot, taken))
    if (letter != ownLetter) cbDriveLetter->addItem(q(letter));
  // With no letter at all, the dialog reports it and closes without any choice.
  if (cbDriveLetter->count() == 0) {
    platform::prompts()->message_box(windowTitle().toStdString(), "There are no available drive letters.",
                                     platform::MessageButtons::Ok, platform::MessageIcon::Error);
    close();
    return;
  }
  cbDriveLetter->setCurrentIndex(0);
}

void TMountForm::btOkClick() {
  auto& drives = FOwner.Drives;
  // Writes only for a valid index with a letter selected; the dialog is accepted either way.
  if (SelectedIndex >= 0 && SelectedIndex < static_cast<int>(drives.size()) && cbDriveLetter->currentIndex() >= 0) {
    TDrive& drive = *drives[static_cast<std::size_t>(SelectedIndex)];
    drive.SetDriveLetter(cbDriveLetter->currentText().toStdString());
    drive.SetDriveLabel(edDriveLabel->text().trimmed().toStdString());
    drive.SetDriveFolder(TrimDriveFolderText(edDriveFolder->text().toStdString()));
    FOwner.lvDrivesData();
  }
  accept();
}
