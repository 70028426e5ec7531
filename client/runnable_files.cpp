/*
 * Judges a path by cheap checks first and reads file content last: a missing path gives false, a
 * link or special file or any execute bit gives true, and only then is the MIME database asked, by
 * extension and then by content. A type counts when it is one of the listed types or declared as
 * inheriting from one.
 */
#include "client/runnable_files.h"

#include <QMimeDatabase>
#include <QString>

#include <sys/stat.h>

namespace {

// Types whose opening starts code: programs, libraries, scripts, desktop entries,
// installers and archives that a desktop may hand to a runtime.
bool IsRunnableType(const QMimeType& Type) {
  static const char* const kRunnable[] = {
      "application/x-executable",        "application/x-sharedlib",
      "application/x-shellscript",       "application/x-desktop",
      "application/x-ms-dos-executable", "application/x-msdownload",
      "application/x-msi",               "application/vnd.microsoft.portable-executable",
      "application/x-java-archive",      "application/x-java-jnlp-file",
      "application/vnd.appimage",        "application/x-perl",
      "application/x-ruby",              "text/x-python",
      "text/x-python3",                  "application/x-csh",
      "text/javascript",                 "application/javascript",
      "application/x-ms-shortcut",       "application/x-bat",
  };
  // An invalid type is what an unmatched lookup returns, so it never counts as runnable.
  if (!Type.isValid()) return false;
  // inherits also matches subtypes, so a type declared as a kind of shell script counts without
  // being listed.
  for (const char* name : kRunnable)
    if (Type.inherits(QString::fromLatin1(name))) return true;
  return false;
}

}  // namespace

bool IsRunnableFile(const std::string& Path) {
  struct stat st {};
  // lstat does not follow links, so a symlink reaches the next check as a non-regular file.
  if (lstat(Path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;  // links and special files are never opened
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
  const QMimeDatabase db;
  const QString path = QString::fromStdString(Path);
  // Name and content can disagree, so either one marking the file runnable is enough; the content
  // is only read when the extension did not match.
  return IsRunnableType(db.mimeTypeForFile(path, QMimeDatabase::MatchExtension)) ||
         IsRunnableType(db.mimeTypeForFile(path, QMimeDatabase::MatchContent));
}
