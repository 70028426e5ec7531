/*
 * Lets the user pick a business group, or one user inside a group, to share a file or folder with.
 * The constructor lists the groups through the borrowed client, and FillTreeFrom builds the tree
 * model from that list. Each item stores an index into FNodeData, and NodeData reads the record
 * back from that index. Selecting a node enables "Share"; btOkClick then copies the node's group
 * and user ids into the public fields, and Choice joins them with the comment and the subfolder
 * box. "Add Group" creates a group on the server and appends it as a top-level node.
 */
#include "dialog/file_share_form.h"

#include "client/tarvik_api.h"
#include "client/ui/file_attributes_form.h"
#include "dialog/action_form_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyle>
#include <QTreeView>

#include <functional>

namespace {

// The index is stored as qulonglong so that NodeData can bound-check it against the size of
// FNodeData.
constexpr int kNodeRole = Qt::UserRole + 1;  // the node's index into the records

// The hourglass for the time of a server call, restored however the call ends.
struct TWaitCursor {
  TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
};

// Prefers the desktop theme's icon of that name and falls back to the style's standard pixmap when
// the theme gives a null icon.
QIcon ThemeIcon(const char* Name, QStyle::StandardPixmap Fallback) {
  QIcon icon = QIcon::fromTheme(Name);
  return icon.isNull() ? QApplication::style()->standardIcon(Fallback) : icon;
}

}  // namespace

TShareForm::TShareForm(TTarvik& Client, QWidget* Owner) : QDialog(Owner), FClient(Client) {
  setWindowTitle("Share File with Group or User");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFixedSize(434, 437);
  FGroupIcon = ThemeIcon("system-users", QStyle::SP_DirIcon);
  FUserIcon = ThemeIcon("user-identity", QStyle::SP_FileIcon);

  lbLink = new QLabel("Share File:", this);
  lbLink->setGeometry(12, 10, 410, 18);
  edLink = new QLineEdit(this);
  edLink->setGeometry(12, 28, 410, 22);
  edLink->setReadOnly(true);
  ckSubFolders = new QCheckBox("Include subfolders", this);
  ckSubFolders->setGeometry(12, 56, 300, 22);
  ckSubFolders->hide();
  lbUsers = new QLabel("With Group or User:", this);
  lbUsers->setGeometry(12, 84, 300, 18);
  btNewGroup = new QPushButton("Add Group", this);
  btNewGroup->setFlat(true);
  btNewGroup->setGeometry(332, 80, 90, 24);

  FModel = new QStandardItemModel(this);
  FModel->setHorizontalHeaderLabels({"Name"});
  tvUsers = new QTreeView(this);
  tvUsers->setModel(FModel);
  tvUsers->setGeometry(12, 106, 410, 210);
  tvUsers->setIndentation(20);
  tvUsers->setRootIsDecorated(true);
  tvUsers->setUniformRowHeights(true);
  tvUsers->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tvUsers->setMouseTracking(true);  // hot tracking
  tvUsers->header()->setStretchLastSection(true);

  auto* commentLabel = new QLabel("Comment:", this);
  commentLabel->setGeometry(12, 322, 300, 18);
  edComment = new QPlainTextEdit(this);
  edComment->setGeometry(12, 340, 410, 52);

  btOk = new QPushButton("Share", this);
  btOk->setDefault(true);
  btOk->setGeometry(434 - 12 - 80 - 6 - 80, 437 - 36, 80, 26);
  btCancel = new QPushButton("Cancel", this);
  btCancel->setGeometry(434 - 12 - 80, 437 - 36, 80, 26);

  // "Share" follows the current index and is enabled only while a valid node is current. showEvent
  // disables it first, so it waits for the user's first pick.
  connect(tvUsers->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& Current) { btOk->setEnabled(Current.isValid()); });
  connect(btNewGroup, &QPushButton::clicked, this, [this] { btNewGroupClick(); });
  connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);

  FillTree();
  action_forms::CenterOnMainForm(this, Owner);
}

// The record is appended before the item is made, so the stored index (size minus one) names that
// record; the third node added stores 2. A deque keeps earlier records at their addresses as it
// grows, so pointers from NodeData stay valid until FillTreeFrom clears it.
QStandardItem* TShareForm::AddNode(QStandardItem* Parent, const TFileInfo& Info) {
  FNodeData.push_back(Info);
  auto* item = new QStandardItem(QString::fromStdString(Info.Name));
  item->setEditable(false);
  item->setData(static_cast<qulonglong>(FNodeData.size() - 1), kNodeRole);
  item->setIcon(Info.Kind == fkUser ? FUserIcon : FGroupIcon);
  item->setSizeHint(QSize(-1, 20));
  (Parent ? Parent : FModel->invisibleRootItem())->appendRow(item);
  return item;
}

const TFileInfo* TShareForm::NodeData(const QModelIndex& Node) const {
  if (!Node.isValid()) return nullptr;
  const QVariant v = Node.data(kNodeRole);
  // A missing role, or an index past the records, gives nullptr rather than reading beyond the
  // end.
  if (!v.isValid() || v.toULongLong() >= FNodeData.size()) return nullptr;
  return &FNodeData[v.toULongLong()];
}

// The recursive walk goes through std::function so the lambda can call itself. It reads the model
// afresh on each call, so nodes added in the meantime are included.
std::vector<QModelIndex> TShareForm::NodesInOrder() const {
  std::vector<QModelIndex> out;
  std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& Parent) {
    for (int r = 0; r < FModel->rowCount(Parent); ++r) {
      const QModelIndex i = FModel->index(r, 0, Parent);
      out.push_back(i);
      walk(i);
    }
  };
  walk(QModelIndex());
  return out;
}

void TShareForm::FillTree() {
  // The wait cursor lasts to the end of the method, so it covers the server call and the building
  // of the tree.
  TWaitCursor wait;
  std::vector<TFileInfo> list;
  FClient.GetGroups("0", list);
  FillTreeFrom(list);
}

void TShareForm::FillTreeFrom(const std::vector<TFileInfo>& List) {
  // Rows and records are cleared together, because stored indexes would otherwise point into the
  // records of the old listing.
  FModel->removeRows(0, FModel->rowCount());
  FNodeData.clear();
  for (const TFileInfo& entry : List) {
    QStandardItem* parent = nullptr;
    // Only entries already in the tree can be parents. For the list [user with PId 5, group with
    // Id 5], the user therefore lands at the top level.
    if (entry.Kind != fkGroup)
      for (const QModelIndex& node : NodesInOrder()) {
        const TFileInfo* data = NodeData(node);
        if (data && data->Kind == fkGroup && data->Id == entry.PId) {
          parent = FModel->itemFromIndex(node);
          break;
        }
      }
    AddNode(parent, entry);
  }
  tvUsers->expandAll();
}

void TShareForm::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  btOk->setEnabled(false);
  if (AsFolder) {
    lbLink->setText("Share folder:");
    setWindowTitle("Share folder with Business Group or User");
    ckSubFolders->show();
  }
}

void TShareForm::btNewGroupClick() {
  TAttrForm form(this);
  form.ActionType = akCreateGroup;
  // Cancelling the name form leaves the tree and its records unchanged.
  if (form.exec() != QDialog::Accepted) return;
  const std::string name = form.edName->text().toStdString();
  FClient.SetStatusInfo(name);
  TItemInfo group;
  bool created = false;
  {
    TWaitCursor wait;
    created = FClient.CreateGroup(name, group);
  }
  // A group is only worth a node once the server has named its id: sharing with it goes
  // by that id.
  if (!created || group.Id.empty()) return;
  TFileInfo info;
  info.Kind = fkGroup;
  info.Id = group.Id;
  info.GroupId = group.Id;
  // The id also fills GroupId, so choosing this node in btOkClick shares with the group itself.
  // The typed name is used when the server returns no name.
  info.Name = group.Name.empty() ? name : group.Name;
  AddNode(nullptr, info);
}

void TShareForm::btOkClick() {
  const TFileInfo* data = NodeData(tvUsers->currentIndex());
  if (!data) return;
  GroupId = data->GroupId;
  // A group node gives user id "0", the same as the field's default.
  UserId = data->Kind == fkUser ? data->UserId : "0";
  accept();
}

TShareChoice TShareForm::Choice() const {
  return TShareChoice{GroupId, UserId, action_forms::MemoText(edComment), ckSubFolders->isChecked()};
}
