/*
 * Wraps QFileDialog for the shared open, save and folder pickers, converting between UTF-8
 * std::string and QString at the edges. FileDialogNameFilters turns the pipe-separated filter text
 * into Qt name filters, which ExecuteFileDialog installs before showing its dialog modally;
 * BrowseForFolder runs a separate directory-only dialog. The caller's strings are written only
 * after the user accepts with at least one path.
 */
#include "client/ui/qxutils_dialogs.h"

#include <QFileDialog>
#include <QFileInfo>

namespace {

QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

std::string u8(const QString& s) {
  const QByteArray b = s.toUtf8();
  return std::string(b.constData(), static_cast<size_t>(b.size()));
}

// Turns one ";"-separated pattern list into a space-separated one: " *.txt ; *.*" gives "*.txt *",
// and an empty or blank list gives "*".
QString patterns_of(const QString& text) {
  QStringList out;
  for (QString p : text.split(';', Qt::SkipEmptyParts)) {
    p = p.trimmed();
    if (p.isEmpty()) continue;
    out << (p == QLatin1String("*.*") ? QStringLiteral("*") : p);
  }
  return out.isEmpty() ? QStringLiteral("*") : out.join(' ');
}

}  // namespace

QStringList FileDialogNameFilters(const std::string& Filter) {
  QStringList filters;
  const QStringList parts = q(Filter).split('|');
  if (Filter.empty()) return filters;
  // Parts are read in pairs: an even index is a description and the next odd index its patterns,
  // so an odd count leaves the last description without patterns.
  for (qsizetype i = 0; i < parts.size(); i += 2) {
    const QString description = parts[i].trimmed();
    const QString patterns = patterns_of(i + 1 < parts.size() ? parts[i + 1] : QString());
    // A trailing empty part with nothing after it, as in "Text|*.txt|", is dropped rather than
    // becoming "* (*)".
    if (description.isEmpty() && i + 1 >= parts.size()) continue;
    // Descriptions usually name their patterns already; the dialog hides the ones added.
    filters << (description.isEmpty() ? patterns : description) + " (" + patterns + ")";
  }
  return filters;
}

bool ExecuteFileDialog(QWidget* Owner, const std::string& DefaultExt, const std::string& Filter,
                       bool MultiSelect, std::vector<std::string>* FileList, bool IsOpen,
                       std::string& FileName, const std::string& Title,
                       const std::string& InitialDir) {
  QFileDialog dialog(Owner, q(Title), q(InitialDir));
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  const QStringList filters = FileDialogNameFilters(Filter);
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters.first());
  }
  QString ext = q(DefaultExt);
  while (ext.startsWith('.')) ext.remove(0, 1);
  dialog.setDefaultSuffix(ext);
  if (IsOpen) {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(MultiSelect ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
  }
  if (!FileName.empty()) dialog.selectFile(q(FileName));
  if (dialog.exec() != QDialog::Accepted) return false;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return false;
  // FileList is cleared first so earlier entries never mix with the new choice.
  if (MultiSelect && FileList) {
    FileList->clear();
    for (const QString& file : chosen) FileList->push_back(u8(file));
  }
  FileName = u8(chosen.first());
  return true;
}

std::string BrowseForFolder(const std::string& FileName, QWidget* Owner, const std::string& Title) {
  const QFileInfo info(q(FileName));
  // Opens in the folder containing FileName and proposes its last component, so an existing folder
  // path is selected inside its parent.
  QFileDialog dialog(Owner, q(Title), FileName.empty() ? QString() : info.absolutePath());
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Select"));
  if (!FileName.empty()) dialog.selectFile(info.fileName());
  if (dialog.exec() != QDialog::Accepted) return {};
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return {};
  QString folder = chosen.first();
  while (folder.size() > 1 && folder.endsWith('/')) folder.chop(1);
  return u8(folder);
}
