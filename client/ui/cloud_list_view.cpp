/*
 * Shows a list whose rows stay with the owner: TCloudListModel asks OnData for each row a view
 * needs and keeps only the last one. A QTreeView for the details style and a QListView for every
 * other style sit in a QStackedWidget and share one model and one selection model, so switching
 * style keeps the rows and the selection. KeyUpFilter and TileDelegate attach to the views to
 * report key releases and to add tile lines. Pictures come through ShellIconHook, once for the
 * folder in the constructor and once per lower-case extension, and are kept in FSmallImages.
 */
#include "client/ui/cloud_list_view.h"

#include "client/qxutils.h"

#include <QAbstractTableModel>
#include <QEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QListView>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

std::function<QIcon(const std::string& Name, bool IsFolder)> TCloudListView::ShellIconHook =
    [](const std::string& Name, bool IsFolder) { return ShellIcon(Name, true, IsFolder); };

// The rows as the owner answers them. The last row asked for is kept, because a view asks
// for several roles and columns of one row in a row.
class TCloudListModel : public QAbstractTableModel {
 public:
  explicit TCloudListModel(TCloudListView* View) : QAbstractTableModel(View), FView(View) {}

  int rowCount(const QModelIndex& Parent) const override {
    // A valid parent has no rows, which keeps the model a flat list.
    return Parent.isValid() ? 0 : FView->FItemCount;
  }
  int columnCount(const QModelIndex& Parent) const override {
    // There is at least one column, so the icon styles, which draw column 0, still have a cell
    // when no column was added.
    return Parent.isValid() ? 0 : std::max(1, FView->ColumnCount());
  }

  QVariant data(const QModelIndex& Index, int Role) const override {
    if (!Index.isValid() || Index.row() >= FView->FItemCount) return {};
    const TListItemData& item = Row(Index.row());
    const int col = Index.column();
    switch (Role) {
      case Qt::DisplayRole:
      case Qt::ToolTipRole:
        if (col == 0) return item.Caption;
        // Column c shows SubItems[c-1]: column 2 shows the second sub-item, and a row with fewer
        // sub-items shows an empty cell.
        if (col - 1 < item.SubItems.size()) return item.SubItems.at(col - 1);
        return QString();
      case Qt::DecorationRole:
        // Has rejects -1 and any index not in the image list, and such a cell gets no picture.
        if (col == 0 && FView->FSmallImages.Has(item.ImageIndex))
          return FView->FSmallImages.Icons[static_cast<std::size_t>(item.ImageIndex)];
        return {};
      case Qt::TextAlignmentRole:
        // Columns past FColumns, such as the lone default column, get the view's default
        // alignment.
        if (col < FView->ColumnCount())
          return QVariant::fromValue(FView->FColumns[static_cast<std::size_t>(col)].Alignment | Qt::AlignVCenter);
        return {};
      default:
        return {};
    }
  }

  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override {
    if (Orientation != Qt::Horizontal || Section >= FView->ColumnCount()) return {};
    const TListColumn& c = FView->FColumns[static_cast<std::size_t>(Section)];
    if (Role == Qt::DisplayRole) return c.Caption;
    if (Role == Qt::TextAlignmentRole) return QVariant::fromValue(c.Alignment | Qt::AlignVCenter);
    return {};
  }

  Qt::ItemFlags flags(const QModelIndex& Index) const override {
    if (!Index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
  }

  void Reset() {
    beginResetModel();
    FCachedRow = -1;
    endResetModel();
  }
  void Changed(int First, int Last) {
    FCachedRow = -1;
    // The cached row is dropped even when no signal goes out. An empty list, or Last < First as
    // Invalidate passes for zero rows, emits nothing.
    if (FView->FItemCount == 0 || Last < First) return;
    emit dataChanged(index(First, 0), index(Last, columnCount({}) - 1));
  }
  void ColumnsChanged() {
    beginResetModel();
    FCachedRow = -1;
    endResetModel();
  }

 private:
  const TListItemData& Row(int R) const {
    if (R != FCachedRow) {
      // The row is cleared before OnData, so fields the owner leaves unset are defaults and not
      // the previous row's values. The returned reference holds only until another row is asked
      // for.
      FCached = TListItemData{};
      if (FView->OnData) FView->OnData(R, FCached);
      FCachedRow = R;
    }
    return FCached;
  }

  TCloudListView* FView;
  mutable int FCachedRow = -1;
  mutable TListItemData FCached;
};

namespace {

// Hands key releases of a view to the list's OnKeyUp.
class KeyUpFilter : public QObject {
 public:
  KeyUpFilter(QObject* Parent, TCloudListView* View) : QObject(Parent), FView(View) {}
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() == QEvent::KeyRelease && FView->OnKeyUp) {
      auto* key = static_cast<QKeyEvent*>(Event);
      // Auto-repeated releases are skipped, so a held key reports once; the event is never
      // consumed here.
      if (!key->isAutoRepeat()) FView->OnKeyUp(key->key());
    }
    return QObject::eventFilter(Watched, Event);
  }

 private:
  TCloudListView* FView;
};

// In the tile style a row shows its caption and, below it, its other columns' texts
// (the empty ones left out), one line each.
class TileDelegate : public QStyledItemDelegate {
 public:
  TileDelegate(QObject* Parent, const TCloudListView* View) : QStyledItemDelegate(Parent), FView(View) {}

 protected:
  void initStyleOption(QStyleOptionViewItem* Option, const QModelIndex& Index) const override {
    QStyledItemDelegate::initStyleOption(Option, Index);
    // The delegate sits on the icon view in every style, but only the tile style adds lines.
    if (FView->ViewStyle() != vsTile) return;
    for (int c = 1; c < Index.model()->columnCount(); ++c) {
      const QString line = Index.sibling(Index.row(), c).data(Qt::DisplayRole).toString();
      // QChar::LineSeparator breaks the line inside one text: caption "a.txt" with sub-items "12
      // KB" and "" shows two lines.
      if (!line.isEmpty()) Option->text += QChar::LineSeparator + line;
    }
    // Left alignment replaces the column alignment that the model gives.
    Option->displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
  }

 private:
  const TCloudListView* FView;
};

}  // namespace

TCloudListView::TCloudListView(QWidget* Owner) : QWidget(Owner) {
  FModel = new TCloudListModel(this);
  FStack = new QStackedWidget(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(FStack);

  FDetails = new QTreeView(FStack);
  FDetails->setRootIsDecorated(false);
  FDetails->setUniformRowHeights(true);
  FDetails->setItemsExpandable(false);
  FDetails->setAllColumnsShowFocus(true);
  FDetails->setModel(FModel);
  FDetails->header()->setSectionsClickable(true);
  FDetails->header()->setStretchLastSection(false);
  FDetails->header()->setSectionsMovable(false);
  InstallView(FDetails);

  FIcons = new QListView(FStack);
  FIcons->setModel(FModel);
  // The icon view uses the details view's selection model, so one selection serves both views and
  // SelectedRows reads it whatever the style.
  FIcons->setSelectionModel(FDetails->selectionModel());
  FIcons->setMovement(QListView::Static);
  FIcons->setResizeMode(QListView::Adjust);
  FIcons->setUniformItemSizes(true);
  FIcons->setWordWrap(true);
  FIcons->setItemDelegate(new TileDelegate(FIcons, this));
  InstallView(FIcons);

  FStack->addWidget(FDetails);
  FStack->addWidget(FIcons);

  connect(FDetails->header(), &QHeaderView::sectionClicked, this, [this](int Section) {
    if (OnColumnClick) OnColumnClick(Section);
  });
  // OnSelectItem gets the lowest selected row and true, or -1 and false once nothing is selected.
  connect(FDetails->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection&, const QItemSelection&) {
            if (!OnSelectItem) return;
            const int row = Selected();
            OnSelectItem(row, row != -1);
          });

  FSmallImages.Size = QSize(16, 16);
  // The folder picture is made first, so it is index 0 and extension pictures start at 1.
  FSmallImages.Icons.push_back(ShellIconHook("folder", true));
  FFolderImageIndex = 0;
  SetViewStyle(vsReport);
}

TCloudListView::~TCloudListView() = default;

void TCloudListView::InstallView(QAbstractItemView* View) {
  View->setEditTriggers(QAbstractItemView::NoEditTriggers);
  View->setSelectionBehavior(QAbstractItemView::SelectRows);
  View->setSelectionMode(QAbstractItemView::ExtendedSelection);
  View->setFrameShape(QFrame::NoFrame);
  View->setTextElideMode(Qt::ElideRight);
  // The filter is a child of the view and is deleted with it.
  View->installEventFilter(new KeyUpFilter(View, this));
  connect(View, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex&) {
    if (OnDblClick) OnDblClick();
  });
}

void TCloudListView::AddColumn(const QString& Caption, int Width, int Tag, Qt::Alignment Alignment) {
  FColumns.push_back(TListColumn{Caption, Width, Tag, Alignment});
  // The model is reset first so the header has a section for the new column before the widths are
  // set.
  FModel->ColumnsChanged();
  ApplyColumns();
}

void TCloudListView::ApplyColumns() {
  // Widths go to the details view only, because the other styles show no header.
  for (int i = 0; i < ColumnCount(); ++i) FDetails->setColumnWidth(i, FColumns[static_cast<std::size_t>(i)].Width);
}

void TCloudListView::SetItemCount(int Count) {
  // Negative counts become 0, and the widths are applied again after the model reset.
  FItemCount = std::max(0, Count);
  FModel->Reset();
  ApplyColumns();
}

void TCloudListView::Invalidate() { FModel->Changed(0, FItemCount - 1); }

void TCloudListView::UpdateItem(int Row) {
  if (Row >= 0 && Row < FItemCount) FModel->Changed(Row, Row);
}

void TCloudListView::SetViewStyle(TViewStyle Style) {
  FViewStyle = Style;
  if (Style == vsReport) {
    FStack->setCurrentWidget(FDetails);
    return;
  }
  // Every style except list flows left to right and wraps into rows; list flows top to bottom and
  // wraps into columns.
  switch (Style) {
    case vsIcon:
      FIcons->setViewMode(QListView::IconMode);
      FIcons->setFlow(QListView::LeftToRight);
      FIcons->setIconSize(QSize(32, 32));
      FIcons->setGridSize(QSize(96, 72));
      break;
    case vsTile:
      FIcons->setViewMode(QListView::ListMode);
      FIcons->setFlow(QListView::LeftToRight);
      FIcons->setIconSize(QSize(32, 32));
      FIcons->setGridSize(QSize(260, 56));
      break;
    case vsSmallIcon:
      FIcons->setViewMode(QListView::ListMode);
      FIcons->setFlow(QListView::LeftToRight);
      FIcons->setIconSize(QSize(16, 16));
      FIcons->setGridSize(QSize(180, 22));
      break;
    default:  // vsList
      FIcons->setViewMode(QListView::ListMode);
      FIcons->setFlow(QListView::TopToBottom);
      FIcons->setIconSize(QSize(16, 16));
      FIcons->setGridSize(QSize(220, 20));
      break;
  }
  FIcons->setWrapping(true);
  FIcons->setMovement(QListView::Static);
  FStack->setCurrentWidget(FIcons);
}

QAbstractItemView* TCloudListView::CurrentView() const {
  return FViewStyle == vsReport ? static_cast<QAbstractItemView*>(FDetails) : FIcons;
}

std::vector<int> TCloudListView::SelectedRows() const {
  std::vector<int> rows;
  // selectedRows(0) yields one index per fully selected row, and sorting plus std::unique then
  // give ascending, distinct row numbers.
  for (const QModelIndex& i : FDetails->selectionModel()->selectedRows()) rows.push_back(i.row());
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

int TCloudListView::Selected() const {
  const auto rows = SelectedRows();
  return rows.empty() ? -1 : rows.front();
}

void TCloudListView::SelectItem(int Row) {
  if (Row < 0 || Row >= FItemCount) {
    ClearSelection();
    return;
  }
  const QModelIndex index = FModel->index(Row, 0);
  // ClearAndSelect with Rows selects the whole row alone and also makes it the current index. The
  // scroll happens in whichever view is shown.
  FDetails->selectionModel()->setCurrentIndex(
      index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  CurrentView()->scrollTo(index);
}

void TCloudListView::ClearSelection() { FDetails->selectionModel()->clearSelection(); }

QString TCloudListView::CellText(int Row, int Column) const {
  // Reads through the model, so it calls OnData just as the view would, cache included.
  return FModel->data(FModel->index(Row, Column), Qt::DisplayRole).toString();
}

int TCloudListView::GetImageIndex(const std::string& FileExtension, bool IsFolder) {
  if (IsFolder) return FFolderImageIndex;
  const QString key = QString::fromStdString(FileExtension).toLower();
  if (auto it = FImageIndexes.constFind(key); it != FImageIndexes.constEnd()) return *it;
  // Judged by the name alone, as the extension of "*<ext>" (the extension has its dot).
  const std::string name = (!FileExtension.empty() && FileExtension[0] == '.' ? "*" : "*.") + FileExtension;
  // Trace: ".TXT" has the key ".txt" and looks up "*.TXT", while "txt" looks up "*.txt". The new
  // picture is the last index, and it is cached for later calls.
  FSmallImages.Icons.push_back(ShellIconHook(name, false));
  const int index = FSmallImages.Count() - 1;
  FImageIndexes.insert(key, index);
  return index;
}
