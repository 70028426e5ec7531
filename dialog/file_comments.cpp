/*
 * A modal pane that lists one file's comments from the service and lets the user add, edit or
 * delete them. Showing or activating the window calls RetrieveComments, which reads into Comments
 * and renders them through CommentsPage into a QTextBrowser. Every link click there comes to
 * LinkClicked, and edit and delete links carry a comment id that is acted on only for a listed
 * editable comment. Each change goes through the owned client and then reloads the list, or shows
 * Failure with the client's last status. FileId and FileName name the file.
 */
#include "dialog/file_comments.h"

#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/ui/form_support.h"
#include "dialog/action_form_support.h"
#include "dialog/comment_markup.h"
#include "dialog/html_edit.h"
#include "dialog/html_edit_frame.h"
#include "platform/prompts.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace {

struct TWaitCursor {
  // Restores the cursor on every way out of the scope, including early returns.
  TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
};

// rfind at position 0 tests only the prefix.
bool StartsWith(const std::string& Text, const std::string& Prefix) { return Text.rfind(Prefix, 0) == 0; }

// The id after "edit=" or "delete=".
std::string IdAfter(const std::string& Target, const std::string& Word) {
  // "edit=42" gives "42", and "edit" without "=" gives an empty id.
  const std::string prefix = Word + "=";
  return StartsWith(Target, prefix) ? Target.substr(prefix.size()) : std::string();
}

}  // namespace

TCommentsForm::TCommentsForm(QWidget* Owner) : QDialog(Owner), CloudControl(std::make_unique<TTarvik>()) {
  setWindowTitle("Comments");
  pnTop = new QWidget(this);
  btComment = new client_ui::TLinkLabel(pnTop);
  btComment->SetLink("New comment", "new");
  btComment->setCursor(Qt::PointingHandCursor);
  btComment->OnClick = [this](const QString&) { btCommentClick(); };
  btRefresh = new client_ui::TLinkLabel(pnTop);
  btRefresh->SetLink("Refresh", "refresh");
  btRefresh->setCursor(Qt::PointingHandCursor);
  btRefresh->OnClick = [this](const QString&) { RetrieveComments(); };
  auto* top = new QHBoxLayout(pnTop);
  top->setContentsMargins(4, 4, 4, 4);
  top->addWidget(btComment);
  top->addStretch();
  top->addWidget(btRefresh);

  wbComments = new QTextBrowser(this);
  // Links never navigate the page by themselves: every click comes to LinkClicked.
  wbComments->setOpenLinks(false);
  wbComments->setOpenExternalLinks(false);
  wbComments->document()->setDocumentMargin(4);
  wbComments->setFrameStyle(QFrame::NoFrame);
  // The clicked URL goes back to text for LinkClicked's prefix tests.
  connect(wbComments, &QTextBrowser::anchorClicked, this,
          [this](const QUrl& Url) { LinkClicked(Url.toString().toStdString()); });

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(pnTop);
  layout->addWidget(wbComments, 1);
  resize(384, 511);
  action_forms::CenterOnMainForm(this, Owner);
}

TCommentsForm::~TCommentsForm() {
  // The client is stopped before the unique_ptr frees it.
  if (CloudControl) CloudControl->Stop();
}

// Uses the form's font so the page matches the widget. The head is left open; LoadCommentsHTML
// closes it.
std::string TCommentsForm::StyleHeader() const {
  return "<html><head><style type=\"text/css\">* {font-family:" + font().family().toStdString() +
         "; font-size:" + std::to_string(font().pointSize()) + "pt;}" +
         " body {overflow-y:auto;} p {margin:0px;padding:0px;}" +
         " table {border-collapse:collapse;width:100%;} td,th {border:1px solid #E4E4E4;padding:4px;} th "
         "{text-align:left;background-color:#F5F5F5;} td {padding:8px;} a {font-weight:normal}</style>\r";
}

// Each comment gets a header row of name and date, with Edit and Delete cells when allowed, then a
// full-width row with the cleaned HTML and a 1px spacer row. Escaping and CleanCommentHtml keep
// the service's text from closing the table.
std::string TCommentsForm::CommentsPage(const std::vector<TFileComment>& Comments) {
  if (Comments.empty()) return "There are no comments yet.";
  std::string page = "<table>";
  for (const TFileComment& c : Comments) {
    page += "\r<tr><th style=\"border-right:0 none;\">" + HtmlEscape(c.UserName) +
            " <span style=\"color:gray;font-weight:normal;\">[" + HtmlEscape(FormatServerDateTime(c.Date)) +
            "]</span></th><th nowrap style=\"text-align:right;border-left:0 none;\">";
    if (c.CanEdit) {
      // Escaped because the id sits inside an href attribute.
      const std::string id = HtmlEscape(c.Id);
      page += "<a href=\"edit=" + id + "\">Edit</a> <a href=\"delete=" + id + "\">Delete</a>";
    }
    page += "</th></tr>\r<tr><td colspan=\"2\">" + CleanCommentHtml(c.Comment) +
            "</td></tr><tr><td colspan=\"2\" style=\"border:0 none;font-size:1px\">&nbsp;</td></tr>";
  }
  return page + "</table>";
}

void TCommentsForm::LoadCommentsHTML(const std::string& Header, const std::string& Body) {
  // Qt's reader keeps what follows an unclosed head out of the body: the body is opened here.
  wbComments->setHtml(QString::fromStdString(Header + "</head><body>" + Body + "</body></html>"));
}

void TCommentsForm::RetrieveComments() {
  if (FRetrieving) return;  // an activation while the list is being read
  FRetrieving = true;
  const std::string header = StyleHeader();
  // Cleared first, so Editable finds nothing while reading or after a failed read.
  Comments.clear();
  LoadCommentsHTML(header, "Retrieving comments...");
  CloudControl->SetStatusInfo("\"" + FileName + "\"");
  bool ok = false;
  {
    TWaitCursor wait;
    // Blocks new or refresh clicks for the blocking call.
    btComment->setEnabled(false);
    btRefresh->setEnabled(false);
    ok = CloudControl->GetFileComments(FileId, Comments);
    btComment->setEnabled(true);
    btRefresh->setEnabled(true);
  }
  // On failure the page keeps showing "Retrieving comments...".
  if (ok) LoadCommentsHTML(header, CommentsPage(Comments));
  FRetrieving = false;
}

const TFileComment* TCommentsForm::Editable(const std::string& Id) const {
  // The first comment with that id decides: listed but not editable gives nullptr.
  for (const TFileComment& c : Comments)
    if (c.Id == Id) return c.CanEdit ? &c : nullptr;
  return nullptr;
}

void TCommentsForm::LinkClicked(const std::string& Target) {
  std::string url = Target;
  // Strips either prefix, so "about:blankedit=7" and "about:edit=7" both become "edit=7".
  if (StartsWith(url, "about:blank")) url = url.substr(11);
  if (StartsWith(url, "about:")) url = url.substr(6);
  if (StartsWith(url, "edit")) {
    EditComment(IdAfter(url, "edit"));
  } else if (StartsWith(url, "delete")) {
    DeleteComment(IdAfter(url, "delete"));
  } else if (Target != "about:blank") {
    // Only web and mail addresses leave the pane; anything else is ignored.
    if (IsOpenableAddress(Target)) client_ui::OpenWebAddress(Target);
  }
}

// The caller's words, then the client's last status on the next line.
void TCommentsForm::Failure(const std::string& FirstWords) {
  platform::prompts()->message_box(kBoxTitle, FirstWords + "\r\n" + CloudControl->LastStatus(),
                                   platform::MessageButtons::Ok, platform::MessageIcon::Warning);
}

void TCommentsForm::EditComment(const std::string& Id) {
  // Only a listed comment that the user may change is edited.
  const TFileComment* comment = Editable(Id);
  if (!comment) return;
  // comment points into Comments, which the reload on activation clears. It is read only before
  // the modal form runs.
  const std::string text = comment->Comment;
  THTMLEditForm form(this);
  form.setWindowTitle(QString::fromStdString(FileName + " Comment"));
  // The stored text is cleaned again before the editor loads it.
  form.heText->SetHTMLText(CleanCommentHtml(text));
  if (form.exec() != QDialog::Accepted) return;
  bool ok = false;
  {
    TWaitCursor wait;
    ok = CloudControl->UpdateFileComment(Id, form.heText->GetHTMLText());
  }
  if (ok) RetrieveComments();
  else Failure("Could not update comment.");
}

void TCommentsForm::DeleteComment(const std::string& Id) {
  // An unlisted or uneditable id ends here, before any prompt.
  if (!Editable(Id)) return;
  if (platform::prompts()->message_box(kBoxTitle, "Would you like to delete the file comment?",
                                       platform::MessageButtons::YesNo,
                                       platform::MessageIcon::Question) != platform::MessageResult::Yes)
    return;
  bool ok = false;
  {
    TWaitCursor wait;
    ok = CloudControl->DeleteFileComment(Id);
  }
  if (ok) RetrieveComments();
  else Failure("Could not delete comment.");
}

void TCommentsForm::btCommentClick() {
  THTMLEditForm form(this);
  form.setWindowTitle(QString::fromStdString("Comment on " + FileName));
  if (form.exec() != QDialog::Accepted) return;
  bool ok = false;
  {
    TWaitCursor wait;
    // The new comment is posted for the whole file (FileId), not a comment id.
    ok = CloudControl->AddFileComment(FileId, form.heText->GetHTMLText());
  }
  if (ok) RetrieveComments();
  else Failure("Could not add comment.");
}

void TCommentsForm::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // The title uses FileName as it is when the pane shows.
  setWindowTitle(QString::fromStdString("Comments for " + FileName));
  RetrieveComments();
}

void TCommentsForm::changeEvent(QEvent* Event) {
  QDialog::changeEvent(Event);
  // Every activation reloads, also when a modal child closes.
  if (Event->type() == QEvent::ActivationChange && isActiveWindow() && isVisible()) RetrieveComments();
}
