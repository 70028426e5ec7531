// The rows of the upload window's list view: owner data, so the model only knows a row
// count that RefreshList sets, and asks the form for each row's item by index.
#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <chrono>
#include <unordered_map>

class TVelmoDriveUploadsForm;

class TUploadsModel : public QAbstractTableModel {
 public:
  explicit TUploadsModel(TVelmoDriveUploadsForm& Form);
  int rowCount(const QModelIndex& Parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& Parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& Index, int Role) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;
  void SetRowCount(int Count);
  int RowCount() const { return FRowCount; }

 private:
  // The text of a modification time as the list shows it.
  QString TimeText(double DateModified) const;

  TVelmoDriveUploadsForm& FForm;
  int FRowCount = 0;
  // Texts of modification times already shown, for a minute: the long time format names
  // the time zone, and each such text looks at the zone's file again (two stats), while
  // the view asks for the rows at every change of the list.
  mutable std::unordered_map<double, QString> FTimeTexts;
  mutable std::chrono::steady_clock::time_point FTimeTextsSince;
};
