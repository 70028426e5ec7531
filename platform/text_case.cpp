/*
 * Folds case with Qt's full Unicode case folding; equal_ignoring_case skips folding when the bytes
 * already match.
 */
#include "text_case.h"

#include <QString>

namespace platform {

std::string fold_case(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toCaseFolded().toStdString();
}

bool equal_ignoring_case(std::string_view a, std::string_view b) { return a == b || fold_case(a) == fold_case(b); }

}  // namespace platform
