// THTMLEdit: the rich-text editor of comments, a formatting toolbar over a QTextEdit.
// Every toolbar command works on the editor's cursor and selection; the text comes back
// as clean inner-body HTML (html_inner_body.h).
#pragma once

#include <QColor>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QAction;
class QColorDialog;
class QTextCharFormat;
class QTextEdit;
class QToolBar;

class THTMLEdit : public QWidget {
 public:
  explicit THTMLEdit(QWidget* Parent = nullptr);

  QToolBar* tbFiles;
  QTextEdit* wbEdit;
  QColorDialog* cdText;
  QColorDialog* cdHighlight;

  QAction* btUndo;
  QAction* btRedo;
  QAction* btCut;
  QAction* btCopy;
  QAction* btPaste;
  QAction* btBold;
  QAction* btItalic;
  QAction* btUnderline;
  QAction* btLeft;
  QAction* btCenter;
  QAction* btRight;
  QAction* btNumbering;
  QAction* btBullets;
  QAction* btIndentDecrease;
  QAction* btIndentIncrease;
  QAction* btHighColor;
  QAction* btTextColor;
  QAction* btSuperscript;
  QAction* btSubscript;
  QAction* btHyperlink;
  QAction* btHyperlinkRemove;

  // Loads the editor's style header followed by Value.
  void SetHTMLText(const std::string& Value);
  // The inner HTML of the body.
  std::string GetHTMLText() const;
  // The editor's style header, with the frame's font.
  std::string StyleHeader() const;

  // Runs one editing command by its name ("Bold", "JustifyCenter", "InsertOrderedList",
  // "ForeColor" ...); false for a name it does not know.
  bool ExecCommand(const std::string& Command);
  // Whether "Cut", "Copy" or "Paste" can run now.
  bool QueryCommandEnabled(const std::string& Command) const;

  // Asks for a link's address (the default shows an input box); nullopt when cancelled.
  std::function<std::optional<QString>(const QString& Current)> AskLinkAddress;

  static constexpr int kIndentStep = 40;  // pixels of one indent level

 private:
  void ToggleCharFormat(const std::function<bool(const QTextCharFormat&)>& IsSet,
                        const std::function<void(QTextCharFormat&, bool)>& Apply);
  void Align(Qt::Alignment Alignment);
  void Indent(int Steps);
  void ToggleList(bool Bulleted);
  void ChooseColor(QColorDialog* Dialog, bool Background);
  void CreateLink();
  void Unlink();
};
