/*
 * A rich-text editor: a toolbar of QActions above a QTextEdit, where each action is tied to a
 * command name. ExecCommand turns that name into edits of the document: character toggles,
 * alignment, indents, lists, colours, links, undo and clipboard. SetHTMLText wraps a body fragment
 * in a style head built from the widget's font and clears the undo history. GetHTMLText returns
 * just the body again through InnerBodyHtml. LinkRange gives the link commands the span to work
 * on, and AskLinkAddress, a replaceable callback, supplies the address.
 */
#include "dialog/html_edit_frame.h"

#include "dialog/html_inner_body.h"

#include <QAction>
#include <QApplication>
#include <QColorDialog>
#include <QInputDialog>
#include <QPalette>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextList>
#include <QToolBar>
#include <QVBoxLayout>

#include <map>
#include <vector>

namespace {

// The theme icon is empty when the theme lacks it; the tooltip still names the button.
QAction* Button(QToolBar* Bar, const char* Text, const char* Icon) {
  QAction* a = Bar->addAction(QIcon::fromTheme(Icon), Text);
  a->setToolTip(Text);
  return a;
}

// The range of the selection, or of the link around the caret when nothing is selected.
QTextCursor LinkRange(QTextCursor Cursor) {
  if (Cursor.hasSelection()) return Cursor;
  const QTextBlock block = Cursor.block();
  const int at = Cursor.position();
  for (auto it = block.begin(); !it.atEnd(); ++it) {
    const QTextFragment f = it.fragment();
    if (!f.charFormat().isAnchor()) continue;
    // The caret counts at either edge: for a link at 10 with length 5, positions 10 to 15 all find
    // it.
    if (at < f.position() || at > f.position() + f.length()) continue;
    // Join the neighbouring fragments of the same link.
    const QString href = f.charFormat().anchorHref();
    int start = f.position(), end = f.position() + f.length();
    // One pass in block order widens start when a piece with the same href ends there, and end
    // when one begins there: pieces 6–9 (caret) and 9–12 give 6–12.
    for (auto j = block.begin(); !j.atEnd(); ++j) {
      const QTextFragment g = j.fragment();
      if (!g.charFormat().isAnchor() || g.charFormat().anchorHref() != href) continue;
      if (g.position() + g.length() == start) start = g.position();
      if (g.position() == end) end = g.position() + g.length();
    }
    Cursor.setPosition(start);
    Cursor.setPosition(end, QTextCursor::KeepAnchor);
    return Cursor;
  }
  // When there is no link at the caret, the cursor comes back unchanged and without a selection.
  return Cursor;
}

}  // namespace

THTMLEdit::THTMLEdit(QWidget* Parent) : QWidget(Parent) {
  // Set first, because the document's default font and StyleHeader both read it.
  setFont(QFont("Segoe UI", 9));
  tbFiles = new QToolBar(this);
  tbFiles->setIconSize(QSize(16, 16));
  tbFiles->setToolButtonStyle(Qt::ToolButtonIconOnly);
  btUndo = Button(tbFiles, "Undo", "edit-undo");
  btRedo = Button(tbFiles, "Redo", "edit-redo");
  tbFiles->addSeparator();
  btCut = Button(tbFiles, "Cut", "edit-cut");
  btCopy = Button(tbFiles, "Copy", "edit-copy");
  btPaste = Button(tbFiles, "Paste", "edit-paste");
  tbFiles->addSeparator();
  btBold = Button(tbFiles, "Bold", "format-text-bold");
  btItalic = Button(tbFiles, "Italic", "format-text-italic");
  btUnderline = Button(tbFiles, "Underline", "format-text-underline");
  tbFiles->addSeparator();
  btLeft = Button(tbFiles, "Align Left", "format-justify-left");
  btCenter = Button(tbFiles, "Center", "format-justify-center");
  btRight = Button(tbFiles, "Align Right", "format-justify-right");
  tbFiles->addSeparator();
  btNumbering = Button(tbFiles, "Numbering", "format-list-ordered");
  btBullets = Button(tbFiles, "Bullets", "format-list-unordered");
  btIndentDecrease = Button(tbFiles, "Decrease Indent", "format-indent-less");
  btIndentIncrease = Button(tbFiles, "Increase Indent", "format-indent-more");
  tbFiles->addSeparator();
  btHighColor = Button(tbFiles, "Highlight", "format-fill-color");
  btTextColor = Button(tbFiles, "Text Color", "format-text-color");
  tbFiles->addSeparator();
  btSuperscript = Button(tbFiles, "Superscript", "format-text-superscript");
  btSubscript = Button(tbFiles, "Subscript", "format-text-subscript");
  tbFiles->addSeparator();
  btHyperlink = Button(tbFiles, "Insert/Edit Hyperlink", "insert-link");
  btHyperlinkRemove = Button(tbFiles, "Remove Hyperlink", "remove-link");

  wbEdit = new QTextEdit(this);
  wbEdit->setAcceptRichText(true);
  wbEdit->document()->setDocumentMargin(4);
  // The body's look: a thin solid border in the inactive caption colour.
  wbEdit->setFrameStyle(QFrame::Box | QFrame::Plain);
  wbEdit->setLineWidth(1);
  QPalette p = wbEdit->palette();
  // A plain box frame is drawn in the WindowText colour, so that role gets the inactive Highlight
  // colour.
  p.setColor(QPalette::WindowText, QApplication::palette().color(QPalette::Inactive, QPalette::Highlight));
  wbEdit->setPalette(p);
  wbEdit->document()->setDefaultFont(font());

  // There are two dialogs, so the highlight dialog keeps its last colour between uses, while
  // ChooseColor resets the text dialog to black each time.
  cdText = new QColorDialog(Qt::black, this);
  cdHighlight = new QColorDialog(Qt::yellow, this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addWidget(tbFiles);
  layout->addWidget(wbEdit, 1);

  // These names must match ExecCommand's branches; an unknown name makes it return false, and the
  // button does nothing.
  const std::map<QAction*, const char*> commands = {
      {btUndo, "Undo"},           {btRedo, "Redo"},
      {btCut, "Cut"},             {btCopy, "Copy"},
      {btPaste, "Paste"},         {btBold, "Bold"},
      {btItalic, "Italic"},       {btUnderline, "Underline"},
      {btLeft, "JustifyLeft"},    {btCenter, "JustifyCenter"},
      {btRight, "JustifyRight"},  {btNumbering, "InsertOrderedList"},
      {btBullets, "InsertUnorderedList"}, {btIndentDecrease, "Outdent"},
      {btIndentIncrease, "Indent"}, {btHighColor, "BackColor"},
      {btTextColor, "ForeColor"}, {btSuperscript, "SuperScript"},
      {btSubscript, "SubScript"}, {btHyperlink, "CreateLink"},
      {btHyperlinkRemove, "Unlink"}};
  for (const auto& [action, command] : commands) {
    const std::string name = command;
    // The name is captured by value, since the map is gone once the constructor ends.
    connect(action, &QAction::triggered, this, [this, name] { ExecCommand(name); });
  }

  // The default asks with an input box prefilled with Current; a cancelled box gives nullopt.
  AskLinkAddress = [this](const QString& Current) -> std::optional<QString> {
    bool ok = false;
    const QString address =
        QInputDialog::getText(this, "Hyperlink", "Address:", QLineEdit::Normal, Current, &ok);
    if (!ok) return std::nullopt;
    return address;
  };
  // Loads an empty body under the style head and starts with no undo history.
  SetHTMLText({});
}

// Leaves the head open; SetHTMLText closes it. With the constructor's font at 9 pt the rule reads
// font-size:9pt for every element, and paragraphs lose their margins.
std::string THTMLEdit::StyleHeader() const {
  return "<html><head><style type=\"text/css\">* {font-family:\"" + font().family().toStdString() +
         "\"; font-size:" + std::to_string(font().pointSize()) + "pt;}" +
         " body {overflow-y:auto} p {margin:0px;padding:0px;} </style>";
}

void THTMLEdit::SetHTMLText(const std::string& Value) {
  // Qt's reader keeps what follows an unclosed head out of the body: the body is opened here.
  wbEdit->setHtml(QString::fromStdString(StyleHeader() + "</head><body>" + Value + "</body></html>"));
  wbEdit->document()->clearUndoRedoStacks();
}

// Only the inner body comes back, without the head that SetHTMLText added, so a Get after a Set
// gives a fragment of the same shape.
std::string THTMLEdit::GetHTMLText() const { return InnerBodyHtml(*wbEdit->document()); }

// Cut also needs a writable editor; any command other than the three clipboard ones counts as
// enabled.
bool THTMLEdit::QueryCommandEnabled(const std::string& Command) const {
  if (Command == "Cut") return wbEdit->textCursor().hasSelection() && !wbEdit->isReadOnly();
  if (Command == "Copy") return wbEdit->textCursor().hasSelection();
  if (Command == "Paste") return wbEdit->canPaste();
  return true;
}

// Returns false only for an unknown name. A known command returns true even when nothing changed,
// such as after a cancelled colour or link box or a disabled clipboard command.
bool THTMLEdit::ExecCommand(const std::string& Command) {
  auto toggle = [this](auto IsSet, auto Apply) { ToggleCharFormat(IsSet, Apply); };
  if (Command == "Bold") {
    toggle([](const QTextCharFormat& f) { return f.fontWeight() > QFont::Normal; },
           [](QTextCharFormat& f, bool on) { f.setFontWeight(on ? QFont::Bold : QFont::Normal); });
  } else if (Command == "Italic") {
    toggle([](const QTextCharFormat& f) { return f.fontItalic(); },
           [](QTextCharFormat& f, bool on) { f.setFontItalic(on); });
  } else if (Command == "Underline") {
    toggle([](const QTextCharFormat& f) { return f.fontUnderline(); },
           [](QTextCharFormat& f, bool on) { f.setFontUnderline(on); });
  } else if (Command == "SubScript" || Command == "SuperScript") {
    const auto alignment =
        Command == "SubScript" ? QTextCharFormat::AlignSubScript : QTextCharFormat::AlignSuperScript;
    toggle([alignment](const QTextCharFormat& f) { return f.verticalAlignment() == alignment; },
           [alignment](QTextCharFormat& f, bool on) {
             f.setVerticalAlignment(on ? alignment : QTextCharFormat::AlignNormal);
           });
  } else if (Command == "JustifyLeft") {
    // AlignAbsolute keeps left and right from swapping in right-to-left text; centre needs no such
    // flag.
    Align(Qt::AlignLeft | Qt::AlignAbsolute);
  } else if (Command == "JustifyCenter") {
    Align(Qt::AlignHCenter);
  } else if (Command == "JustifyRight") {
    Align(Qt::AlignRight | Qt::AlignAbsolute);
  } else if (Command == "Indent") {
    Indent(1);
  } else if (Command == "Outdent") {
    Indent(-1);
  } else if (Command == "InsertUnorderedList") {
    ToggleList(true);
  } else if (Command == "InsertOrderedList") {
    ToggleList(false);
  } else if (Command == "Undo") {
    wbEdit->undo();
  } else if (Command == "Redo") {
    wbEdit->redo();
  } else if (Command == "ForeColor") {
    ChooseColor(cdText, false);
  } else if (Command == "BackColor") {
    ChooseColor(cdHighlight, true);
  } else if (Command == "CreateLink") {
    CreateLink();
  } else if (Command == "Unlink") {
    Unlink();
  } else if (Command == "Cut" || Command == "Copy" || Command == "Paste") {
    // Only when the editor reports the command enabled, and without asking the user.
    if (!QueryCommandEnabled(Command)) return true;
    if (Command == "Cut") wbEdit->cut();
    else if (Command == "Copy") wbEdit->copy();
    else wbEdit->paste();
  } else {
    return false;
  }
  return true;
}

void THTMLEdit::ToggleCharFormat(const std::function<bool(const QTextCharFormat&)>& IsSet,
                                 const std::function<void(QTextCharFormat&, bool)>& Apply) {
  // On when any part of the selection lacks it (as the browser's commands do), else off.
  QTextCursor cursor = wbEdit->textCursor();
  // Without a selection only the format at the caret decides, and the change applies to what is
  // typed next.
  bool allSet = IsSet(wbEdit->currentCharFormat());
  if (cursor.hasSelection()) {
    // With a selection that is half bold, allSet turns false and Bold makes all of it bold; a
    // second Bold, with every part set, turns it off.
    allSet = true;
    const int start = cursor.selectionStart(), end = cursor.selectionEnd();
    for (QTextBlock b = wbEdit->document()->findBlock(start); b.isValid() && b.position() <= end; b = b.next())
      for (auto it = b.begin(); !it.atEnd(); ++it) {
        const QTextFragment f = it.fragment();
        // Fragments that only overlap the selection count; fragments wholly outside it are
        // skipped.
        if (f.position() + f.length() <= start || f.position() >= end) continue;
        if (!IsSet(f.charFormat())) allSet = false;
      }
  }
  // Only the one property is set, so the merge keeps all other formatting.
  QTextCharFormat change;
  Apply(change, !allSet);
  wbEdit->mergeCurrentCharFormat(change);
}

void THTMLEdit::Align(Qt::Alignment Alignment) {
  QTextBlockFormat f;
  f.setAlignment(Alignment);
  QTextCursor cursor = wbEdit->textCursor();
  cursor.mergeBlockFormat(f);
}

// Shifts the left margin of every block from the selection's start to its end by Steps times
// kIndentStep, never below 0: outdenting a block at 0 leaves it at 0. The edit block makes it one
// undo step.
void THTMLEdit::Indent(int Steps) {
  QTextCursor cursor = wbEdit->textCursor();
  QTextDocument* doc = wbEdit->document();
  const QTextBlock last = doc->findBlock(cursor.selectionEnd());
  cursor.beginEditBlock();
  for (QTextBlock b = doc->findBlock(cursor.selectionStart()); b.isValid(); b = b.next()) {
    QTextBlockFormat f = b.blockFormat();
    f.setLeftMargin(std::max(0.0, f.leftMargin() + Steps * kIndentStep));
    QTextCursor at(b);
    at.setBlockFormat(f);
    // The loop condition itself stops only at the document's end.
    if (b == last) break;
  }
  cursor.endEditBlock();
}

// Three cases: in a list of the other kind, the whole list takes the new style; in a list of the
// same kind, the selected paragraphs leave it; outside a list, a new list is made from the
// selection.
void THTMLEdit::ToggleList(bool Bulleted) {
  const auto style = Bulleted ? QTextListFormat::ListDisc : QTextListFormat::ListDecimal;
  QTextCursor cursor = wbEdit->textCursor();
  QTextDocument* doc = wbEdit->document();
  cursor.beginEditBlock();
  if (QTextList* list = cursor.currentList()) {
    // Disc, circle and square count as bulleted; every other style counts as numbered.
    const bool sameKind = (list->format().style() == QTextListFormat::ListDisc ||
                           list->format().style() == QTextListFormat::ListCircle ||
                           list->format().style() == QTextListFormat::ListSquare) == Bulleted;
    if (!sameKind) {
      QTextListFormat f = list->format();
      f.setStyle(style);
      list->setFormat(f);
    } else {
      // The same command again takes the selected paragraphs out of the list.
      const QTextBlock last = doc->findBlock(cursor.selectionEnd());
      for (QTextBlock b = doc->findBlock(cursor.selectionStart()); b.isValid(); b = b.next()) {
        if (QTextList* l = b.textList()) l->remove(b);
        QTextBlockFormat f = b.blockFormat();
        f.setIndent(0);
        QTextCursor(b).setBlockFormat(f);
        if (b == last) break;
      }
    }
  } else {
    QTextListFormat f;
    f.setStyle(style);
    cursor.createList(f);
  }
  cursor.endEditBlock();
}

void THTMLEdit::ChooseColor(QColorDialog* Dialog, bool Background) {
  // The text dialog always opens at black, while the highlight dialog opens at its last colour. A
  // cancelled dialog changes nothing.
  if (Dialog == cdText) Dialog->setCurrentColor(Qt::black);
  if (Dialog->exec() != QDialog::Accepted) return;
  QTextCharFormat f;
  if (Background) f.setBackground(Dialog->selectedColor());
  else f.setForeground(Dialog->selectedColor());
  // Applied to the selection, or to what is typed next when nothing is selected.
  wbEdit->mergeCurrentCharFormat(f);
}

void THTMLEdit::CreateLink() {
  QTextCursor range = LinkRange(wbEdit->textCursor());
  const QString current = range.charFormat().isAnchor() ? range.charFormat().anchorHref() : QString("http://");
  const std::optional<QString> address = AskLinkAddress ? AskLinkAddress(current) : std::nullopt;
  // No callback, a cancelled box or a blank address leaves the text as it is; the stored address
  // is trimmed.
  if (!address || address->trimmed().isEmpty()) return;
  QTextCharFormat f;
  f.setAnchor(true);
  f.setAnchorHref(address->trimmed());
  f.setFontUnderline(true);
  f.setForeground(QApplication::palette().color(QPalette::Link));
  if (!range.hasSelection()) {
    // Nothing selected: the address itself becomes the link's text.
    range.insertText(address->trimmed(), f);
    return;
  }
  // A selection, or the whole link found around the caret, takes the link format; for an existing
  // link this replaces its address.
  range.mergeCharFormat(f);
}

void THTMLEdit::Unlink() {
  const QTextCursor range = LinkRange(wbEdit->textCursor());
  // With no selection and no link at the caret, there is nothing to remove.
  if (!range.hasSelection()) return;
  const int start = range.selectionStart(), end = range.selectionEnd();
  QTextDocument* doc = wbEdit->document();
  // The linked parts first, then their new formats: changing a format merges fragments.
  struct Part {
    int from, to;
    QTextCharFormat format;
  };
  std::vector<Part> parts;
  for (QTextBlock b = doc->findBlock(start); b.isValid() && b.position() <= end; b = b.next())
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.charFormat().isAnchor()) continue;
      // Only the part inside the range loses the link: for a link over 10–20 and a selection over
      // 15–25, 15–20 is unlinked and 10–15 stays linked.
      const int from = std::max(start, fragment.position());
      const int to = std::min(end, fragment.position() + fragment.length());
      if (from >= to) continue;
      // The rest of the fragment's formatting, such as bold, is kept; only the link's address,
      // underline and colour go.
      QTextCharFormat f = fragment.charFormat();
      f.setAnchor(false);
      f.clearProperty(QTextFormat::AnchorHref);
      f.setFontUnderline(false);
      f.clearForeground();
      parts.push_back({from, to, f});
    }
  QTextCursor edit(doc);
  // One edit block, so the whole unlink is a single undo step.
  edit.beginEditBlock();
  for (const Part& p : parts) {
    QTextCursor part(doc);
    part.setPosition(p.from);
    part.setPosition(p.to, QTextCursor::KeepAnchor);
    part.setCharFormat(p.format);
  }
  edit.endEditBlock();
}
