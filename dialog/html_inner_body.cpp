/*
 * Writes a QTextDocument as inner-body HTML, block by block. A block in a QTextList becomes an
 * <li> inside a <ul> or <ol>, which stays open while the following blocks share that list; any
 * other block becomes a <p>. Inline writes each block's fragments, putting an <a> around linked
 * runs and keeping a stack of open inline elements so that tags shared by neighbouring runs are
 * written once. BlockStyle and Wrappers turn formats into attributes and elements, and Escape
 * turns fragment text into HTML text.
 */
#include "dialog/html_inner_body.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextList>

#include <utility>
#include <vector>

namespace {

// Works on UTF-16 units: "a<b" becomes "a&lt;b". A fragment holding only a picture escapes to an
// empty string, which Inline then skips.
std::string Escape(const QString& Text) {
  QString out;
  out.reserve(Text.size());
  for (const QChar c : Text) {
    switch (c.unicode()) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case 0x00A0: out += "&nbsp;"; break;
      case 0x2028: out += "<br>"; break;  // a line break inside a paragraph
      case '\n': out += "<br>"; break;
      case 0xFFFC: break;                 // an embedded object (picture): left out
      case '\r': break;
      default: out += c;                  // surrogate pairs stay together in out
    }
  }
  return out.toStdString();
}

std::string ColorName(const QBrush& Brush) { return Brush.color().name(QColor::HexRgb).toStdString(); }

bool IsBulleted(QTextListFormat::Style Style) {
  return Style == QTextListFormat::ListDisc || Style == QTextListFormat::ListCircle ||
         Style == QTextListFormat::ListSquare;
}

std::string BlockStyle(const QTextBlockFormat& Format) {
  std::string style;
  // Center is tested before justify and right; left alignment writes nothing.
  const Qt::Alignment h = Format.alignment() & Qt::AlignHorizontal_Mask;
  if (h & Qt::AlignHCenter) style += "text-align:center;";
  else if (h & Qt::AlignJustify) style += "text-align:justify;";
  else if (h & Qt::AlignRight) style += "text-align:right;";
  // The margin is cut to whole pixels. A centred block with margin 40.6 gives
  // style="text-align:center;margin-left:40px" once the last semicolon is dropped.
  if (Format.leftMargin() > 0) style += "margin-left:" + std::to_string(static_cast<int>(Format.leftMargin())) + "px;";
  if (style.empty()) return {};
  style.pop_back();
  return " style=\"" + style + "\"";
}

// The elements around a run of text, outermost first.
std::vector<std::pair<std::string, std::string>> Wrappers(const QTextCharFormat& F) {
  // The push order fixes the nesting. Inline compares these pairs by tag and attributes, so a span
  // stays open only while its colours are unchanged.
  std::vector<std::pair<std::string, std::string>> w;  // tag, attributes
  const bool link = F.isAnchor() && !F.anchorHref().isEmpty();
  // A link's own colour and underline come with the link.
  std::string style;
  if (!link && F.hasProperty(QTextFormat::ForegroundBrush) && F.foreground().style() != Qt::NoBrush)
    style += "color:" + ColorName(F.foreground()) + ";";
  if (F.hasProperty(QTextFormat::BackgroundBrush) && F.background().style() != Qt::NoBrush)
    style += "background-color:" + ColorName(F.background()) + ";";
  if (!style.empty()) {
    style.pop_back();
    w.push_back({"span", " style=\"" + style + "\""});
  }
  // Any weight above normal, demi-bold included, is written as <b>.
  if (F.fontWeight() > QFont::Normal) w.push_back({"b", {}});
  if (F.fontItalic()) w.push_back({"i", {}});
  if (F.fontUnderline() && !link) w.push_back({"u", {}});
  if (F.fontStrikeOut()) w.push_back({"s", {}});
  if (F.verticalAlignment() == QTextCharFormat::AlignSubScript) w.push_back({"sub", {}});
  if (F.verticalAlignment() == QTextCharFormat::AlignSuperScript) w.push_back({"sup", {}});
  return w;
}

// The runs of a block. Elements shared by neighbouring runs stay open across them
// ("<b>bold <i>both</i></b>"); a link's start or end closes everything inside it.
std::string Inline(const QTextBlock& Block) {
  std::string out;
  QString href;  // the link open around the runs so far
  std::vector<std::pair<std::string, std::string>> open;
  auto closeDownTo = [&](std::size_t Keep) {
    while (open.size() > Keep) {
      out += "</" + open.back().first + ">";
      open.pop_back();
    }
  };
  for (auto it = Block.begin(); !it.atEnd(); ++it) {
    const QTextFragment fragment = it.fragment();
    if (!fragment.isValid()) continue;
    const std::string text = Escape(fragment.text());
    if (text.empty()) continue;
    const QTextCharFormat f = fragment.charFormat();
    const QString fragmentHref = f.isAnchor() ? f.anchorHref() : QString();
    // Any change of link, to or from none included, closes all inline elements first so that the
    // <a> never cuts across them; they reopen below.
    if (fragmentHref != href) {
      closeDownTo(0);
      if (!href.isEmpty()) out += "</a>";
      if (!fragmentHref.isEmpty()) out += "<a href=\"" + Escape(fragmentHref) + "\">";
      href = fragmentHref;
    }
    const auto wanted = Wrappers(f);
    // Counts the matching leading elements. With <b> open and a bold italic run next, same is 1
    // and only <i> opens; a later plain run closes both.
    std::size_t same = 0;
    while (same < open.size() && same < wanted.size() && open[same] == wanted[same]) ++same;
    closeDownTo(same);
    for (std::size_t i = same; i < wanted.size(); ++i) {
      out += "<" + wanted[i].first + wanted[i].second + ">";
      open.push_back(wanted[i]);
    }
    out += text;
  }
  closeDownTo(0);
  if (!href.isEmpty()) out += "</a>";
  return out;
}

}  // namespace

std::string InnerBodyHtml(const QTextDocument& Document) {
  const QTextBlock first = Document.begin();
  // One empty paragraph outside a list gives "" rather than <p><br></p>.
  if (Document.blockCount() == 1 && first.text().isEmpty() && !first.textList()) return {};
  std::string out;
  const QTextList* openList = nullptr;
  auto closeList = [&] {
    if (openList) out += IsBulleted(openList->format().style()) ? "</ul>" : "</ol>";
    openList = nullptr;
  };
  for (QTextBlock block = first; block.isValid(); block = block.next()) {
    const std::string content = Inline(block);
    const std::string style = BlockStyle(block.blockFormat());
    if (const QTextList* list = block.textList()) {
      // Lists are told apart by pointer, so two different lists back to back still get separate
      // tags.
      if (list != openList) {
        closeList();
        out += IsBulleted(list->format().style()) ? "<ul>" : "<ol>";
        openList = list;
      }
      out += "<li" + style + ">" + content + "</li>";
      continue;
    }
    closeList();
    // An empty paragraph is kept as <p><br></p>; an empty list item stays <li></li>.
    out += "<p" + style + ">" + (content.empty() ? std::string("<br>") : content) + "</p>";
  }
  closeList();
  return out;
}
