// For tests of windows whose captions name accelerators ("&Password:"): the labels that
// would show the "&" itself.
#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>
#include <QTextDocument>
#include <QWidget>

namespace ui_test {

// The captions of Window's labels that would show an accelerator's "&" as a character: a
// text caption holding a single "&" whose label has no buddy to take the accelerator.
inline QStringList LabelsShowingAcceleratorMarks(const QWidget& Window) {
  QStringList shown;
  for (const QLabel* label : Window.findChildren<QLabel*>()) {
    const QString text = label->text();
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
    if (rich || label->buddy()) continue;
    if (QString(text).remove(QStringLiteral("&&")).contains('&')) shown << text;
  }
  return shown;
}

}  // namespace ui_test
