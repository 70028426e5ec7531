// The list view's rows of TVelmoDriveUploadsForm: owner data, asked for by row index.
#include "uploader/velmodrive_uploads_form.h"
#include "uploader/velmodrive_uploads_model.h"

#include "client/qxutils.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>

#include <cstdio>

TUploadsModel::TUploadsModel(TVelmoDriveUploadsForm& Form) : QAbstractTableModel(&Form), FForm(Form) {}

// A flat table: FRowCount comes only from SetRowCount, not from the list itself, and an index with
// a valid parent has no rows.
int TUploadsModel::rowCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : FRowCount; }

int TUploadsModel::columnCount(const QModelIndex& Parent) const { return Parent.isValid() ? 0 : 4; }

void TUploadsModel::SetRowCount(int Count) {
  // A full reset makes the views drop every row they hold and ask data() again by index.
  beginResetModel();
  FRowCount = Count;
  endResetModel();
}

QVariant TUploadsModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation != Qt::Horizontal) return {};
  static const char* captions[] = {"Name", "Date modified", "Size", "Status"};
  if (Role == Qt::DisplayRole && Section >= 0 && Section < 4) return QString::fromUtf8(captions[Section]);
  // The Size column's header is aligned right, the same as its cells in data().
  if (Role == Qt::TextAlignmentRole && Section == 2) return int(Qt::AlignRight | Qt::AlignVCenter);
  return {};
}

QString TUploadsModel::TimeText(double DateModified) const {
  const auto now = std::chrono::steady_clock::now();
  // Also a change of the zone's name (summer time) shows within a minute.
  if (now - FTimeTextsSince > std::chrono::minutes(1) || FTimeTexts.size() > 4096) {
    FTimeTexts.clear();
    FTimeTextsSince = now;
  }
  // The key is the exact double. A failed decode leaves the new entry a null QString, and data()
  // turns that into an empty cell.
  auto [it, added] = FTimeTexts.try_emplace(DateModified);
  if (added) {
    TDateTimeParts p;
    if (DecodeDateTime(DateModified, p)) {
      const QLocale locale;
      it->second = locale.toString(QDate(p.year, p.month, p.day), QLocale::ShortFormat) + " " +
                   locale.toString(QTime(p.hour, p.minute, p.second), QLocale::LongFormat);
    }
  }
  return it->second;
}

QVariant TUploadsModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid()) return {};
  if (Role == Qt::TextAlignmentRole && Index.column() == 2) return int(Qt::AlignRight | Qt::AlignVCenter);
  if (Role != Qt::DisplayRole) return {};
  auto item = FForm.UploadsList().ObjectAt(static_cast<std::size_t>(Index.row()));
  // The list can be shorter than FRowCount until the next SetRowCount; a row with no object shows
  // empty.
  if (!item) return {};
  switch (Index.column()) {
    case 0: {
      std::string name = item->CloudName();
      // Both separators become a backslash and the last part is shown, so "docs/a\b.txt" gives
      // "b.txt".
      std::replace(name.begin(), name.end(), '/', '\\');
      const auto slash = name.find_last_of('\\');
      return QString::fromStdString(slash == std::string::npos ? name : name.substr(slash + 1));
    }
    case 1: {
      QString text = TimeText(item->DateModified());
      if (text.isNull()) return {};
      return text;
    }
    case 2:
      return QString::fromStdString(FormatKBSize(item->Size));
    case 3:
      return QString::fromStdString(FForm.UploadStatusText(*item));
  }
  return {};
}

std::string TVelmoDriveUploadsForm::UploadStatusText(const TUploadFile& Item) const {
  const TUploadState state = Item.State;
  // A failed upload shows its own status text.
  if (state == usFailed) return Item.Status();
  const std::int64_t size = Item.Size;
  const std::int64_t done = Item.LoadCompletedSize();
  // A percentage needs a known size and some progress: 512 done of 2048 gives "25.00%". Otherwise
  // the state's text is shown.
  if (size > 0 && done > 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%%", double(done) / double(size) * 100.0);
    return text;
  }
  return UploadStateText(state);
}
