// The comment editor (its commands as inner HTML), the cleaning of comment texts, and the
// comments pane against the local service with two users: listing, adding, editing,
// deleting, links, and hostile comments shown as text.
#include "client/ui/form_support.h"
#include "client/ui/tests/ui_test_support.h"
#include "dialog/action_forms.h"
#include "dialog/comment_markup.h"
#include "dialog/dialog_hooks.h"
#include "dialog/file_comments.h"
#include "dialog/html_edit.h"
#include "dialog/html_edit_frame.h"
#include "dialog/shared_module.h"
#include "dialog/tests/dialog_service_test.h"
#include "dialog/verb_actions.h"

#include <QAction>
#include <QClipboard>
#include <QColorDialog>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <functional>

namespace {

// Catches what the desktop would open, so no browser starts.
class UrlRecorder : public QObject {
  Q_OBJECT
 public slots:
  // SetUp registers this slot for the web, mail and file schemes, so every open only records the
  // address.
  void open(const QUrl& Url) { urls << Url.toString(); }

 public:
  QStringList urls;
};

// Selects [From, To) of the editor's text.
void Select(THTMLEdit& E, int From, int To) {
  // From stays the anchor and To the caret, so From == To leaves just a caret, as used for a caret
  // inside a link.
  QTextCursor c = E.wbEdit->textCursor();
  c.setPosition(From);
  c.setPosition(To, QTextCursor::KeepAnchor);
  E.wbEdit->setTextCursor(c);
}

// Types Text; "\n" presses Return.
void Type(THTMLEdit& E, const QString& Text) {
  // Focus first so the key clicks reach the editor; Return is pressed only between lines, so
  // "a\nb" makes exactly two paragraphs.
  E.wbEdit->setFocus();
  const QStringList lines = Text.split('\n');
  for (int i = 0; i < lines.size(); ++i) {
    if (i > 0) QTest::keyClick(E.wbEdit, Qt::Key_Return);
    QTest::keyClicks(E.wbEdit, lines[i]);
  }
}

// A label for SCOPED_TRACE, the steps run on a fresh editor, and the inner HTML expected
// afterwards.
struct EditCase {
  const char* what;
  std::function<void(THTMLEdit&)> act;
  std::string html;
};

TEST(HtmlEditor, CommandsGiveCleanInnerHtml) {
  const std::vector<EditCase> cases = {
      {"nothing typed", [](THTMLEdit&) {}, ""},
      {"plain text", [](THTMLEdit& e) { Type(e, "hello world"); }, "<p>hello world</p>"},
      {"escaped text", [](THTMLEdit& e) { Type(e, "a < b & \"c\" > d"); },
       "<p>a &lt; b &amp; &quot;c&quot; &gt; d</p>"},
      {"bold part",
       [](THTMLEdit& e) {
         Type(e, "hello world");
         // Positions count the characters of the plain text: 0 to 5 selects "hello".
         Select(e, 0, 5);
         e.btBold->trigger();
       },
       "<p><b>hello</b> world</p>"},
      {"bold twice is plain",
       [](THTMLEdit& e) {
         Type(e, "hello world");
         Select(e, 0, 5);
         e.ExecCommand("Bold");
         e.ExecCommand("Bold");
       },
       "<p>hello world</p>"},
      {"bold over a part that is bold makes all bold",
       [](THTMLEdit& e) {
         Type(e, "hello world");
         // Only "he" is bold when the second Bold runs on "hello", so it makes the whole word bold
         // instead of switching bold off.
         Select(e, 0, 2);
         e.ExecCommand("Bold");
         Select(e, 0, 5);
         e.ExecCommand("Bold");
       },
       "<p><b>hello</b> world</p>"},
      {"italic and underline",
       [](THTMLEdit& e) {
         Type(e, "ab");
         Select(e, 0, 1);
         e.btItalic->trigger();
         Select(e, 1, 2);
         e.btUnderline->trigger();
       },
       "<p><i>a</i><u>b</u></p>"},
      {"typing after bold",
       [](THTMLEdit& e) {
         Type(e, "a");
         // With no selection Bold sets the format for what is typed next: "a" stays plain and "b"
         // comes out bold.
         e.ExecCommand("Bold");
         Type(e, "b");
       },
       "<p>a<b>b</b></p>"},
      {"sub and super",
       [](THTMLEdit& e) {
         Type(e, "H2O x2");
         // In "H2O x2", position 1 is the first 2 and position 5 the last one.
         Select(e, 1, 2);
         e.btSubscript->trigger();
         Select(e, 5, 6);
         e.btSuperscript->trigger();
       },
       "<p>H<sub>2</sub>O x<sup>2</sup></p>"},
      {"centred",
       [](THTMLEdit& e) {
         Type(e, "t");
         e.btCenter->trigger();
       },
       "<p style=\"text-align:center\">t</p>"},
      {"right, then left again",
       [](THTMLEdit& e) {
         Type(e, "t");
         e.btRight->trigger();
         // Left is the default alignment, so going back to it writes no style at all.
         e.btLeft->trigger();
       },
       "<p>t</p>"},
      {"right", [](THTMLEdit& e) { Type(e, "t"); e.ExecCommand("JustifyRight"); },
       "<p style=\"text-align:right\">t</p>"},
      {"indent twice, out once",
       [](THTMLEdit& e) {
         Type(e, "t");
         // Each step is 40 px: two in and one out leave margin-left:40px.
         e.btIndentIncrease->trigger();
         e.btIndentIncrease->trigger();
         e.btIndentDecrease->trigger();
       },
       "<p style=\"margin-left:40px\">t</p>"},
      {"outdent below zero",
       [](THTMLEdit& e) {
         Type(e, "t");
         // Outdent at no indent keeps the margin at zero rather than going negative.
         e.ExecCommand("Outdent");
       },
       "<p>t</p>"},
      {"two paragraphs", [](THTMLEdit& e) { Type(e, "a\nb"); }, "<p>a</p><p>b</p>"},
      {"bullets over two paragraphs",
       [](THTMLEdit& e) {
         Type(e, "a\nb");
         // 0 to 3 covers "a", the paragraph break and "b", so both paragraphs take part.
         Select(e, 0, 3);
         e.btBullets->trigger();
       },
       "<ul><li>a</li><li>b</li></ul>"},
      {"bullets twice are paragraphs again",
       [](THTMLEdit& e) {
         Type(e, "a\nb");
         Select(e, 0, 3);
         e.ExecCommand("InsertUnorderedList");
         e.ExecCommand("InsertUnorderedList");
       },
       "<p>a</p><p>b</p>"},
      {"numbering, then bullets",
       [](THTMLEdit& e) {
         Type(e, "a\nb");
         Select(e, 0, 3);
         e.btNumbering->trigger();
         // Numbering gives an ordered list; bullets then replace it rather than nesting a list
         // inside.
         EXPECT_EQ(e.GetHTMLText(), "<ol><li>a</li><li>b</li></ol>");
         e.btBullets->trigger();
       },
       "<ul><li>a</li><li>b</li></ul>"},
      {"a link and its removal",
       [](THTMLEdit& e) {
         e.AskLinkAddress = [](const QString& Current) -> std::optional<QString> {
           EXPECT_EQ(Current, "http://");
           return QString("https://example.com/a?b=1&c=\"2\"");
         };
         Type(e, "see here now");
         // 4 to 8 selects "here"; the link covers only that word.
         Select(e, 4, 8);
         e.btHyperlink->trigger();
         EXPECT_EQ(e.GetHTMLText(),
                   "<p>see <a href=\"https://example.com/a?b=1&amp;c=&quot;2&quot;\">here</a> now</p>");
         Select(e, 6, 6);  // the caret inside the link
         e.btHyperlinkRemove->trigger();
       },
       "<p>see here now</p>"},
      {"a link with nothing selected inserts its address",
       [](THTMLEdit& e) {
         // With nothing typed or selected the address itself becomes the link text.
         e.AskLinkAddress = [](const QString&) -> std::optional<QString> { return QString("mailto:a@b.c"); };
         e.ExecCommand("CreateLink");
       },
       "<p><a href=\"mailto:a@b.c\">mailto:a@b.c</a></p>"},
      {"a cancelled link changes nothing",
       [](THTMLEdit& e) {
         // nullopt is the cancelled prompt, so the text stays unlinked.
         e.AskLinkAddress = [](const QString&) -> std::optional<QString> { return std::nullopt; };
         Type(e, "x");
         Select(e, 0, 1);
         e.ExecCommand("CreateLink");
       },
       "<p>x</p>"},
      {"undo and redo",
       [](THTMLEdit& e) {
         Type(e, "ab");
         Select(e, 0, 1);
         e.ExecCommand("Bold");
         // Undo takes back only the bold step, leaving the typed text.
         e.btUndo->trigger();
         EXPECT_EQ(e.GetHTMLText(), "<p>ab</p>");
         e.btRedo->trigger();
       },
       "<p><b>a</b>b</p>"},
      {"backspace and arrows are typing keys",
       [](THTMLEdit& e) {
         Type(e, "abc");
         // Backspace removes c and Left puts the caret between a and b, so X lands there: "aXb".
         QTest::keyClick(e.wbEdit, Qt::Key_Backspace);
         QTest::keyClick(e.wbEdit, Qt::Key_Left);
         QTest::keyClicks(e.wbEdit, "X");
       },
       "<p>aXb</p>"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new editor per case, so no format or selection carries over from the case before.
    THTMLEdit editor;
    editor.show();
    c.act(editor);
    EXPECT_EQ(editor.GetHTMLText(), c.html);
  }
}

TEST(HtmlEditor, ColoursComeFromTheColourDialogs) {
  THTMLEdit editor;
  editor.show();
  Type(editor, "ab");
  Select(editor, 0, 1);
  // The handler is armed before the button opens the dialog; it checks that the text colour starts
  // at black.
  ui_test::WhenShown<QColorDialog>([](QColorDialog& d) {
    EXPECT_EQ(d.currentColor(), QColor(Qt::black)) << "the text colour dialog opens on black";
    d.setCurrentColor(QColor(255, 0, 0));
    d.accept();
  });
  // Triggering the text-colour button shows the dialog, whose handler chooses pure red.
  editor.btTextColor->trigger();
  Select(editor, 1, 2);
  ui_test::WhenShown<QColorDialog>([](QColorDialog& d) {
    d.setCurrentColor(QColor(0, 255, 0));
    d.accept();
  });
  editor.btHighColor->trigger();
  const std::string coloured =
      "<p><span style=\"color:#ff0000\">a</span><span style=\"background-color:#00ff00\">b</span></p>";
  EXPECT_EQ(editor.GetHTMLText(), coloured);
  Select(editor, 0, 2);
  ui_test::WhenShown<QColorDialog>([](QColorDialog& d) {
    d.setCurrentColor(QColor(0, 0, 255));
    // reject is Cancel: the blue chosen in the dialog must not reach the text.
    d.reject();
  });
  editor.btTextColor->trigger();
  EXPECT_EQ(editor.GetHTMLText(), coloured) << "Cancel changes nothing";
}

TEST(HtmlEditor, ClipboardCommandsRunOnlyWhenEnabled) {
  THTMLEdit editor;
  editor.show();
  Type(editor, "abc");
  QGuiApplication::clipboard()->setText("keep");
  // A bare caret, so Cut and Copy are disabled and triggering them must leave the clipboard at
  // "keep".
  Select(editor, 1, 1);
  EXPECT_FALSE(editor.QueryCommandEnabled("Cut"));
  EXPECT_FALSE(editor.QueryCommandEnabled("Copy"));
  editor.btCut->trigger();
  editor.btCopy->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "keep") << "nothing selected, nothing copied";
  EXPECT_EQ(editor.GetHTMLText(), "<p>abc</p>");
  Select(editor, 0, 2);
  // Cutting "ab" leaves "c" with the caret at 0, so Paste puts "ab" back in front: "abc".
  editor.btCut->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "ab");
  EXPECT_EQ(editor.GetHTMLText(), "<p>c</p>");
  ASSERT_TRUE(editor.QueryCommandEnabled("Paste"));
  editor.btPaste->trigger();
  EXPECT_EQ(editor.GetHTMLText(), "<p>abc</p>");
  // An empty clipboard disables Paste, and triggering it then changes nothing.
  QGuiApplication::clipboard()->clear();
  EXPECT_FALSE(editor.QueryCommandEnabled("Paste"));
  editor.btPaste->trigger();
  EXPECT_EQ(editor.GetHTMLText(), "<p>abc</p>");
}

TEST(HtmlEditor, ItsOwnHtmlComesBackUnchanged) {
  // Each sample is markup the editor itself writes; reading it in and out again must give the same
  // text byte for byte.
  for (const std::string html : {
           "<p>hello <b>bold <i>both</i></b> end</p>",
           "<p><i>x</i><b><i>y</i> z</b></p>",
           "<p style=\"text-align:center\"><u>u</u> <s>s</s></p><ul><li>one</li><li>two</li></ul>",
           "<ol><li>1</li></ol><p style=\"margin-left:80px\">deep</p>",
           "<p><a href=\"https://example.com/\">link</a> &amp; <span style=\"color:#123456\">c</span></p>",
           "<p>line<br>break</p><p><br></p><p>after an empty one</p>",
       }) {
    THTMLEdit editor;
    editor.SetHTMLText(html);
    EXPECT_EQ(editor.GetHTMLText(), html);
  }
  THTMLEdit editor;
  // The style header resets paragraph margins and begins with a font-family rule.
  EXPECT_NE(editor.StyleHeader().find("p {margin:0px;padding:0px;}"), std::string::npos);
  EXPECT_EQ(editor.StyleHeader().rfind("<html><head><style type=\"text/css\">* {font-family:\"", 0), 0u);
}

// Allowed tags are lower-cased and kept, others are shown as escaped text, links with a refused
// scheme become spans, href is trimmed, other attributes are dropped, style keeps only colour,
// open tags are closed, stray closers and unclosed comments are escaped, and closed comments
// vanish.
TEST(CommentMarkup, KeepsTheEditorsMarkupAndShowsTheRestAsText) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"<p>hello <b>you</b></p>", "<p>hello <b>you</b></p>"},
      {"<P><STRONG>x</STRONG></P>", "<p><strong>x</strong></p>"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"</td></tr></table><a href=\"delete=5\">x</a>", "&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;<span>x</span>"},
      {"<a href=\"javascript:alert(1)\">j</a>", "<span>j</span>"},
      {"<a href=\"java&#115;cript:x\">j</a>", "<span>j</span>"},
      {"<a href=\" https://example.com/\" title=x>t</a>", "<a href=\"https://example.com/\">t</a>"},
      {"<a href='https://example.com/?a=1&amp;b=2' onclick='x()'>w</a>",
       "<a href=\"https://example.com/?a=1&amp;b=2\">w</a>"},
      {"<a href=\"MAILTO:a@b.c\">m</a>", "<a href=\"MAILTO:a@b.c\">m</a>"},
      {"<span style=\"color:red;background:url(http://x/)\">c</span>", "<span style=\"color:red\">c</span>"},
      {"<p align=center style=\"text-align:center\">c</p>", "<p align=\"center\" style=\"text-align:center\">c</p>"},
      {"<b>open", "<b>open</b>"},
      {"</b>stray", "&lt;/b&gt;stray"},
      {"a < b && c > d &amp; &#169;", "a &lt; b &amp;&amp; c &gt; d &amp; &#169;"},
      {"x<!-- hidden -->y", "xy"},
      {"x<!-- open", "x&lt;!-- open"},
      {"line<br/>two<br>", "line<br>two<br>"},
      {"<b><i>x</b>y</i>", "<b><i>x</i></b>y&lt;/i&gt;"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanCommentHtml(c.in), c.out) << c.in;
}

// ---- The pane against the service ------------------------------------------------------------

class CommentsPaneTest : public dialog_test::ActionFormsTest {
 protected:
  // Stops if the base fixture failed fatally, since svc and alice come from it; bob's name holds
  // markup to prove names are shown as text.
  void SetUp() override {
    ActionFormsTest::SetUp();
    if (HasFatalFailure()) return;
    bob = svc->users().add_user("bob", "pw-bob");
    bob.name = "Bob <b>Builder</b>";
    svc->users().update(bob);
    file = svc->files().create_file(alice.id, 0, "plan.txt", "x");
    for (const char* scheme : {"http", "https", "mailto", "file"})
      QDesktopServices::setUrlHandler(scheme, &recorder, "open");
  }
  void TearDown() override {
    // The pane is destroyed before the base fixture tears down.
    for (const char* scheme : {"http", "https", "mailto", "file"}) QDesktopServices::unsetUrlHandler(scheme);
    pane.reset();
    ActionFormsTest::TearDown();
  }
  // Each call makes a new form and drops the one before.
  TCommentsForm& Pane() {
    pane = std::make_unique<TCommentsForm>();
    pane->FileId = std::to_string(file);
    pane->FileName = "plan.txt";
    pane->show();
    return *pane;
  }
  // The link targets of the page, in order.
  std::vector<std::string> Links() const {
    std::vector<std::string> out;
    const QTextDocument* doc = pane->wbComments->document();
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
      for (auto it = b.begin(); !it.atEnd(); ++it)
        if (it.fragment().charFormat().isAnchor())
          out.push_back(it.fragment().charFormat().anchorHref().toStdString());
    return out;
  }
  std::string PageText() const { return pane->wbComments->toPlainText().toStdString(); }
  // Answers the next editor window with Act, and says whether one showed.
  std::shared_ptr<bool> WhenEditor(std::function<void(THTMLEditForm&)> Act) {
    // The flag is shared with the handler, so it still reads false when no editor showed within
    // the 3 s passed to WhenShown.
    auto shown = std::make_shared<bool>(false);
    ui_test::WhenShown<THTMLEditForm>(
        [shown, Act](THTMLEditForm& f) {
          *shown = true;
          Act(f);
        },
        std::chrono::seconds(3));
    return shown;
  }

  testservice::UserRecord bob;
  int64_t file = 0;
  UrlRecorder recorder;
  std::unique_ptr<TCommentsForm> pane;
};

TEST_F(CommentsPaneTest, AFileWithoutCommentsSaysSo) {
  Pane();
  EXPECT_EQ(pane->windowTitle(), "Comments for plan.txt");
  EXPECT_EQ(PageText(), "There are no comments yet.");
}

TEST_F(CommentsPaneTest, OnlyTheUsersOwnCommentsCarryEditAndDelete) {
  const int64_t mine = svc->records().comments.add(file, alice.id, "<p>mine <b>bold</b></p>");
  svc->records().comments.add(file, bob.id, "<p>his</p>");
  Pane();
  ASSERT_EQ(pane->Comments.size(), 2u);
  // Only alice's own comment has links, edit first and then delete, both naming its id.
  EXPECT_EQ(Links(), (std::vector<std::string>{"edit=" + std::to_string(mine), "delete=" + std::to_string(mine)}));
  const std::string text = PageText();
  EXPECT_NE(text.find("mine bold"), std::string::npos) << text;
  // The name appears with its tags in the plain text, so they were not read as markup.
  EXPECT_NE(text.find("Bob <b>Builder</b>"), std::string::npos) << "the user name is text, not markup: " << text;
  EXPECT_NE(text.find("his"), std::string::npos);
}

TEST_F(CommentsPaneTest, AHostileCommentShowsAsTextAndCannotAct) {
  const int64_t mine = svc->records().comments.add(file, alice.id, "mine");
  // Bob's comment tries to close the page's table and plant a delete link for alice's comment, a
  // file link and a web link.
  const int64_t his = svc->records().comments.add(
      file, bob.id,
      "<script>alert(1)</script></td></tr></table><a href=\"delete=" + std::to_string(mine) +
          "\">click</a><a href=\"file:///etc/passwd\">f</a><a href=\"https://example.com/x\">web</a>");
  Pane();
  const std::string text = PageText();
  EXPECT_NE(text.find("<script>alert(1)</script></td></tr></table>"), std::string::npos) << text;
  const auto links = Links();
  // Of bob's links only the web address survives; alice's own edit and delete stay first.
  EXPECT_EQ(links, (std::vector<std::string>{"edit=" + std::to_string(mine), "delete=" + std::to_string(mine),
                                             "https://example.com/x"}));

  // Clicks on addresses the pane did not offer for the comment do nothing.
  auto shown = WhenEditor([](THTMLEditForm& f) { f.btCancel->click(); });
  // Addresses the pane did not offer for this comment: bob's edit and delete, a file and a script.
  pane->LinkClicked("edit=" + std::to_string(his));
  pane->LinkClicked("delete=" + std::to_string(his));
  pane->LinkClicked("file:///etc/passwd");
  pane->LinkClicked("javascript:alert(1)");
  // A condition that is never true makes this a plain 300 ms wait, time for a wrongly opened
  // editor to show.
  ui_test::Eventually([&] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(*shown);
  // No question, no opened address and both comments still stored: none of the clicks acted.
  EXPECT_TRUE(prompts->calls().empty());
  EXPECT_TRUE(recorder.urls.isEmpty()) << recorder.urls.join(' ').toStdString();
  EXPECT_EQ(svc->records().comments.of_file(file).size(), 2u);

  // A web link of a comment opens in the browser; the pane stays.
  pane->LinkClicked("https://example.com/x");
  EXPECT_EQ(recorder.urls, QStringList{"https://example.com/x"});
  EXPECT_EQ(pane->Comments.size(), 2u);
}

TEST_F(CommentsPaneTest, CommentsAreAddedEditedAndDeleted) {
  Pane();
  // New comment.
  WhenEditor([](THTMLEditForm& f) {
    EXPECT_EQ(f.windowTitle(), "Comment on plan.txt");
    f.heText->wbEdit->setFocus();
    QTest::keyClicks(f.heText->wbEdit, "first");
    f.btOk->click();
  });
  pane->btComment->Click();
  auto stored = svc->records().comments.of_file(file);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "<p>first</p>");
  EXPECT_EQ(stored[0].user_id, alice.id);
  ASSERT_EQ(pane->Comments.size(), 1u) << "the page was reloaded";
  const std::string id = std::to_string(stored[0].id);

  // Edit with Cancel sends nothing.
  const auto updatesBefore = svc->log().entries_for("updateFileComment").size();
  WhenEditor([](THTMLEditForm& f) { f.btCancel->click(); });
  pane->LinkClicked("edit=" + id);
  EXPECT_EQ(svc->log().entries_for("updateFileComment").size(), updatesBefore);

  // Edit.
  WhenEditor([](THTMLEditForm& f) {
    EXPECT_EQ(f.windowTitle(), "plan.txt Comment");
    EXPECT_EQ(f.heText->GetHTMLText(), "<p>first</p>");
    // Moving to the end and setting Bold with no selection makes only the typed "!" bold.
    QTextCursor c = f.heText->wbEdit->textCursor();
    c.movePosition(QTextCursor::End);
    f.heText->wbEdit->setTextCursor(c);
    f.heText->ExecCommand("Bold");
    QTest::keyClicks(f.heText->wbEdit, "!");
    f.btOk->click();
  });
  pane->LinkClicked("edit=" + id);
  EXPECT_EQ(svc->records().comments.get(stored[0].id)->text, "<p>first<b>!</b></p>");
  EXPECT_NE(PageText().find("first!"), std::string::npos);

  // Delete: No keeps it, Yes removes it.
  prompts->answer_message(platform::MessageResult::No);
  // A target with "about:blank" before "delete=" still asks the delete question, as the prompt
  // count shows.
  pane->LinkClicked("about:blankdelete=" + id);
  EXPECT_EQ(svc->records().comments.of_file(file).size(), 1u);
  ASSERT_EQ(prompts->calls().size(), 1u);
  EXPECT_EQ(prompts->calls()[0].text, "Would you like to delete the file comment?");
  EXPECT_EQ(prompts->calls()[0].title, "Velmo Comments");
  prompts->answer_message(platform::MessageResult::Yes);
  pane->LinkClicked("delete=" + id);
  EXPECT_TRUE(svc->records().comments.of_file(file).empty());
  EXPECT_EQ(PageText(), "There are no comments yet.");
}

TEST_F(CommentsPaneTest, FailuresAreReportedWithTheStatus) {
  Pane();
  // Queues six 500 statuses for addFileComment; one warning is then expected.
  svc->faults().add_statuses("addFileComment", {500, 500, 500, 500, 500, 500});
  WhenEditor([](THTMLEditForm& f) {
    f.heText->SetHTMLText("<p>x</p>");
    f.btOk->click();
  });
  pane->btComment->Click();
  ASSERT_EQ(prompts->calls().size(), 1u);
  // rfind at 0 tests the prefix; the text must be longer than it, so more follows the fixed
  // sentence.
  EXPECT_EQ(prompts->calls()[0].text.rfind("Could not add comment.\r\n", 0), 0u) << prompts->calls()[0].text;
  EXPECT_GT(prompts->calls()[0].text.size(), std::string("Could not add comment.\r\n").size());
  EXPECT_EQ(prompts->calls()[0].icon, platform::MessageIcon::Warning);
  EXPECT_EQ(prompts->calls()[0].title, "Velmo Comments");
}

TEST_F(CommentsPaneTest, BobSeesAlicesCommentWithoutLinks) {
  // Shares the file with bob, then PointAt makes the client talk to the service as bob.
  svc->records().groups.add_share({0, 0, bob.id, file, alice.id, "", true, false, ""});
  svc->records().comments.add(file, alice.id, "by alice");
  tarvik_test::PointAt(svc->address(), "bob", "pw-bob");
  Pane();
  ASSERT_EQ(pane->Comments.size(), 1u);
  EXPECT_TRUE(Links().empty());
  WhenEditor([](THTMLEditForm& f) {
    f.heText->SetHTMLText("<p>by bob</p>");
    f.btOk->click();
  });
  pane->btComment->Click();
  const auto stored = svc->records().comments.of_file(file);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].user_id, bob.id);
  // Bob's new comment brings its own edit and delete links; alice's still has none.
  EXPECT_EQ(Links().size(), 2u) << "bob's own comment carries the links";
}

TEST_F(CommentsPaneTest, TheCommentVerbPostsTheEditorsHtml) {
  WhenEditor([](THTMLEditForm& f) {
    EXPECT_EQ(f.windowTitle(), "plan.txt Comment");
    f.heText->SetHTMLText("<p>from the verb</p>");
    f.btOk->click();
  });
  // The comment verb with the file name and id opens the editor and posts its HTML without a pane.
  const TDialogCommandLine cl = ParseDialogCommandLine({"/comment", "plan.txt", std::to_string(file)});
  TSharedData data;
  RunVerbMode(cl, data);
  const auto stored = svc->records().comments.of_file(file);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "<p>from the verb</p>");
}

}  // namespace

#include "comment_forms_test.moc"
