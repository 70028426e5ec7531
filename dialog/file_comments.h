// TCommentsForm: the comments of one remote file as a page, with "Edit" and "Delete" on
// the user's own comments and a "New comment" link. The pane has a client of its own.
// What the service sends is never taken as markup of the page: user names are escaped,
// comment texts cleaned (comment_markup.h).
#pragma once

#include "client/tarvik_api_records.h"

#include <QDialog>

#include <memory>
#include <string>
#include <vector>

namespace client_ui {
class TLinkLabel;
}
class QTextBrowser;
class QUrl;
class QWidget;
class TTarvik;

class TCommentsForm : public QDialog {
 public:
  explicit TCommentsForm(QWidget* Owner = nullptr);
  ~TCommentsForm() override;

  QWidget* pnTop;
  client_ui::TLinkLabel* btComment;
  client_ui::TLinkLabel* btRefresh;
  QTextBrowser* wbComments;

  std::string FileId;
  std::string FileName;
  std::vector<TFileComment> Comments;
  std::unique_ptr<TTarvik> CloudControl;

  // Reloads the comments into the page.
  void RetrieveComments();
  // The page's style header with the pane's font.
  std::string StyleHeader() const;
  // The page for a list of comments (without the header).
  static std::string CommentsPage(const std::vector<TFileComment>& Comments);
  // A click on a link of the page, with the link's target.
  void LinkClicked(const std::string& Target);
  void btCommentClick();

  static constexpr const char* kBoxTitle = "Velmo Comments";

 protected:
  void showEvent(QShowEvent* Event) override;
  void changeEvent(QEvent* Event) override;

 private:
  void LoadCommentsHTML(const std::string& Header, const std::string& Body);
  void EditComment(const std::string& Id);
  void DeleteComment(const std::string& Id);
  void Failure(const std::string& FirstWords);
  const TFileComment* Editable(const std::string& Id) const;

  bool FRetrieving = false;
};
