// The business group or user to share a file or folder with: a tree of the user's groups
// with their members below them, "Add Group" to make a new group, and a comment.
#pragma once

#include "client/tarvik_api_records.h"
#include "dialog/dialog_hooks.h"

#include <QDialog>
#include <QIcon>

#include <deque>

class QCheckBox;
class QLabel;
class QLineEdit;
class QModelIndex;
class QPlainTextEdit;
class QPushButton;
class QStandardItem;
class QStandardItemModel;
class QTreeView;
class TTarvik;

class TShareForm : public QDialog {
 public:
  // Lists the groups through Client, which also creates new ones.
  explicit TShareForm(TTarvik& Client, QWidget* Owner = nullptr);

  QLabel* lbLink;
  QLineEdit* edLink;
  QCheckBox* ckSubFolders;
  QLabel* lbUsers;
  QTreeView* tvUsers;
  QPushButton* btNewGroup;
  QPlainTextEdit* edComment;
  QPushButton* btOk;
  QPushButton* btCancel;

  // Set by the caller before showing.
  bool AsFolder = false;
  // Results after OK.
  std::string GroupId;
  std::string UserId = "0";

  // The record of a node of the tree (nullptr for an invalid index).
  const TFileInfo* NodeData(const QModelIndex& Node) const;
  // The nodes in tree order (each node, then its children).
  std::vector<QModelIndex> NodesInOrder() const;
  // Lists the groups again into the tree.
  void FillTree();
  // Puts a listing into the emptied tree, in list order: a group at the top level, any
  // other entry below the first group node (in tree order) whose id is the entry's PId,
  // or at the top level when there is none.
  void FillTreeFrom(const std::vector<TFileInfo>& List);
  // "Add Group": asks for the name and creates the group.
  void btNewGroupClick();
  void btOkClick();

  TShareChoice Choice() const;

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  QStandardItem* AddNode(QStandardItem* Parent, const TFileInfo& Info);

  TTarvik& FClient;
  QStandardItemModel* FModel;
  std::deque<TFileInfo> FNodeData;  // node records; a node holds its index here
  QIcon FGroupIcon, FUserIcon;      // the image list: group 0, user 1
};
