// The rows of the upload window's list view: owner data, so the model only knows a row
// count that RefreshList sets, and asks the form for each row's item by index.
#pragma once

#include <QAbstractTableModel>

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
  TVelmoDriveUploadsForm& FForm;
  int FRowCount = 0;
};
