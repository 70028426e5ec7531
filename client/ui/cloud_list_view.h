// TCloudListView: the list of remote items of the open/save dialog and of the drive's
// search window. It keeps no items of its own: the owner sets the row count and answers
// OnData for each row it is asked for (owner data), so folders of any size cost nothing
// but their count. Pictures come from the desktop's icon theme, looked up once per
// lower-case file extension.
//
//   auto* view = new TCloudListView(form);
//   view->AddColumn("Name", 342, 1);
//   view->OnData = [&](int Row, TListItemData& Item) { Item.Caption = ...; };
//   view->SetItemCount(n);
//
// Five view styles: icons, small icons, list, details (the header with its columns
// shows in details only) and tiles (a large icon beside the caption, with the row's
// other column texts as further lines). Item texts are shown as plain text, never as
// markup.
#pragma once

#include "client/ui/image_list.h"

#include <QHash>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QAbstractItemView;
class QListView;
class QStackedWidget;
class QTreeView;
class TCloudListModel;

enum TViewStyle { vsIcon = 0, vsSmallIcon = 1, vsList = 2, vsReport = 3, vsTile = 4 };

// One row as the owner describes it.
struct TListItemData {
  QString Caption;
  QStringList SubItems;
  int ImageIndex = -1;  // an index of GetImageIndex, or -1
};

struct TListColumn {
  QString Caption;
  int Width = 50;
  int Tag = 0;
  Qt::Alignment Alignment = Qt::AlignLeft;
};

class TCloudListView : public QWidget {
 public:
  explicit TCloudListView(QWidget* Owner = nullptr);
  ~TCloudListView() override;

  // ---- Columns and rows ----------------------------------------------------------------
  void AddColumn(const QString& Caption, int Width, int Tag = 0,
                 Qt::Alignment Alignment = Qt::AlignLeft);
  int ColumnCount() const { return static_cast<int>(FColumns.size()); }
  TListColumn& Column(int Index) { return FColumns.at(static_cast<std::size_t>(Index)); }

  int ItemCount() const { return FItemCount; }
  // Sets the row count; the rows are asked for again and the selection is cleared.
  void SetItemCount(int Count);
  // Asks every shown row again (after the owner's data changed in place).
  void Invalidate();
  // Asks one row again.
  void UpdateItem(int Row);

  // ---- View style ----------------------------------------------------------------------
  TViewStyle ViewStyle() const { return FViewStyle; }
  void SetViewStyle(TViewStyle Style);

  // ---- Selection -----------------------------------------------------------------------
  // The first selected row (lowest index), or -1.
  int Selected() const;
  // Every selected row, ascending.
  std::vector<int> SelectedRows() const;
  int SelCount() const { return static_cast<int>(SelectedRows().size()); }
  // Selects Row alone, makes it current and scrolls it into view; -1 clears the selection.
  void SelectItem(int Row);
  void ClearSelection();

  // ---- Events --------------------------------------------------------------------------
  std::function<void(int Row, TListItemData& Item)> OnData;
  std::function<void(int Column)> OnColumnClick;
  std::function<void()> OnDblClick;
  std::function<void(int Key)> OnKeyUp;
  // Row is the row whose state changed (-1 when the whole selection went).
  std::function<void(int Row, bool Selected)> OnSelectItem;

  // ---- Pictures ------------------------------------------------------------------------
  // The picture index of a file extension (with its leading dot) or of a folder. Each
  // lower-case extension is looked up once; a folder is never looked up again.
  int GetImageIndex(const std::string& FileExtension, bool IsFolder);
  int FolderImageIndex() const { return FFolderImageIndex; }
  const TImageList& SmallImages() const { return FSmallImages; }
  // The theme look-up of a name judged by its name alone; replaceable by tests, which
  // count the look-ups.
  static std::function<QIcon(const std::string& Name, bool IsFolder)> ShellIconHook;

  // The view that shows the current style (tests click and read it).
  QAbstractItemView* CurrentView() const;
  QTreeView* DetailsView() const { return FDetails; }
  QListView* IconView() const { return FIcons; }
  // Text of a shown cell, as the view asks for it (tests).
  QString CellText(int Row, int Column) const;

 private:
  friend class TCloudListModel;
  void InstallView(QAbstractItemView* View);
  void ApplyColumns();

  std::vector<TListColumn> FColumns;
  int FItemCount = 0;
  TViewStyle FViewStyle = vsReport;
  TImageList FSmallImages;  // one picture per index, drawn small or large
  int FFolderImageIndex = -1;
  QHash<QString, int> FImageIndexes;  // lower-case extension -> picture index

  TCloudListModel* FModel = nullptr;
  QStackedWidget* FStack = nullptr;
  QTreeView* FDetails = nullptr;
  QListView* FIcons = nullptr;
};
