/*
 * Cleans comment HTML in a single pass. The scan finds each '<', passes the text between tags
 * through CleanText, and rebuilds each recognised tag from a whitelist of element names and
 * attributes. Any tag it will not keep is escaped so that it shows as text. A stack of open
 * elements pairs each closing tag with the innermost open element of the same name, closes
 * whatever is nested inside it, and closes anything still open at the end, so the output elements
 * are balanced. Attribute values are entity-decoded before they are checked and are escaped again
 * with HtmlEscape when written out.
 */
#include "dialog/comment_markup.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string TrimmedText(const std::string& s) {
  // Only blank, tab, CR, LF and form feed count as space here. An all-space string gives an empty
  // one.
  const auto b = s.find_first_not_of(" \t\r\n\f");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f") - b + 1);
}

// An element outside this set is never written out as markup.
const std::set<std::string> kKept = {"p", "div", "br", "span", "font", "b", "strong", "i", "em", "u",
                                     "s", "strike", "sub", "sup", "ul", "ol", "li", "blockquote", "a"};

// Length of an entity at Text[At] ("&amp;", "&#39;", "&#x27;"), 0 when there is none.
std::size_t EntityLength(const std::string& Text, std::size_t At) {
  // A named entity needs 1 to 32 letters or digits, a numeric one needs 1 to 8 digits, and both
  // need a closing ';'. At "&amp;x" the result is 5, while at "&#;" or "&amp x" it is 0.
  std::size_t i = At + 1;
  if (i < Text.size() && Text[i] == '#') {
    ++i;
    const bool hex = i < Text.size() && (Text[i] == 'x' || Text[i] == 'X');
    if (hex) ++i;
    const std::size_t digits = i;
    while (i < Text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(Text[i]))
                                   : std::isdigit(static_cast<unsigned char>(Text[i]))))
      ++i;
    // The 8-digit cap keeps every value within unsigned long, so std::stoul in DecodeEntities
    // cannot go out of range.
    if (i == digits || i - digits > 8) return 0;
  } else {
    const std::size_t letters = i;
    while (i < Text.size() && std::isalnum(static_cast<unsigned char>(Text[i]))) ++i;
    if (i == letters || i - letters > 32) return 0;
  }
  return i < Text.size() && Text[i] == ';' ? i + 1 - At : 0;
}

// Text outside tags: entities kept, everything else that HTML gives a meaning escaped.
std::string CleanText(const std::string& Text) {
  std::string out;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    const char c = Text[i];
    if (c == '&') {
      const std::size_t n = EntityLength(Text, i);
      if (n) {
        out.append(Text, i, n);
        // This skips the rest of the entity, and the loop's ++i then steps past its ';'.
        i += n - 1;
      } else {
        // A '&' that starts no valid entity is escaped, so "a & b" becomes "a &amp; b".
        out += "&amp;";
      }
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The characters of an attribute value with the entities a browser would decode in it.
std::string DecodeEntities(const std::string& Text) {
  std::string out;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    const std::size_t n = Text[i] == '&' ? EntityLength(Text, i) : 0;
    if (!n) {
      out += Text[i];
      continue;
    }
    // body is the entity without '&' and ';'. It is never empty, because EntityLength requires at
    // least one character before the ';'.
    const std::string body = Text.substr(i + 1, n - 2);
    unsigned long code = 0;
    if (body[0] == '#') {
      code = (body.size() > 1 && (body[1] == 'x' || body[1] == 'X')) ? std::stoul(body.substr(2), nullptr, 16)
                                                                     : std::stoul(body.substr(1));
    } else {
      const std::string name = Lower(body);
      // Unknown names give 0, which the line below turns into the placeholder character.
      code = name == "amp" ? '&' : name == "lt" ? '<' : name == "gt" ? '>' : name == "quot" ? '"'
           : name == "apos" ? '\'' : name == "colon" ? ':' : name == "tab" ? '\t' : name == "newline" ? '\n' : 0;
    }
    // Only what matters for the checks below is decoded; anything else stands for a
    // character that no allowed value holds.
    out += code > 0 && code < 0x80 ? static_cast<char>(code) : '\x7f';
    i += n - 1;
  }
  return out;
}

struct Attribute {
  std::string name, value;
};

struct Tag {
  bool closing = false;
  std::string name;  // lower case
  std::vector<Attribute> attributes;
  std::size_t end = 0;  // index after the ">"
};

// Reads a tag that starts at Text[At] == '<'; false when it is not a well-formed tag.
bool ReadTag(const std::string& Text, std::size_t At, Tag& T) {
  // A tag must have a letter right after "<" or "</", so "< b>" and "<1>" are not tags and stay as
  // text.
  std::size_t i = At + 1;
  if (i < Text.size() && Text[i] == '/') {
    T.closing = true;
    ++i;
  }
  const std::size_t nameStart = i;
  if (i >= Text.size() || !std::isalpha(static_cast<unsigned char>(Text[i]))) return false;
  while (i < Text.size() && std::isalnum(static_cast<unsigned char>(Text[i]))) ++i;
  T.name = Lower(Text.substr(nameStart, i - nameStart));
  auto space = [&] {
    while (i < Text.size() && std::isspace(static_cast<unsigned char>(Text[i]))) ++i;
  };
  for (;;) {
    space();
    // A tag with no '>' before the end of the input is rejected, which leaves its '<' to be
    // escaped as text.
    if (i >= Text.size()) return false;
    if (Text[i] == '>') {
      T.end = i + 1;
      return true;
    }
    // Slashes between attributes are skipped, so "<br/>" and "<br />" both read as br.
    if (Text[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t a = i;
    while (i < Text.size() && !std::isspace(static_cast<unsigned char>(Text[i])) && Text[i] != '=' &&
           Text[i] != '>' && Text[i] != '/')
      ++i;
    // An '=' with no name before it, as in "<b =x>", makes the tag malformed.
    if (i == a) return false;
    Attribute attr{Lower(Text.substr(a, i - a)), {}};
    space();
    if (i < Text.size() && Text[i] == '=') {
      ++i;
      space();
      if (i >= Text.size()) return false;
      // A quoted value runs to the matching quote and may contain '>' or blanks. With no closing
      // quote, the whole tag is rejected.
      if (Text[i] == '"' || Text[i] == '\'') {
        const char quote = Text[i++];
        const std::size_t close = Text.find(quote, i);
        if (close == std::string::npos) return false;
        attr.value = Text.substr(i, close - i);
        i = close + 1;
      } else {
        // An unquoted value ends only at a blank or '>', so "<a href=x/y>" keeps "x/y".
        const std::size_t v = i;
        while (i < Text.size() && !std::isspace(static_cast<unsigned char>(Text[i])) && Text[i] != '>') ++i;
        attr.value = Text.substr(v, i - v);
      }
    }
    // An attribute without '=' keeps an empty value. KeptAttributes drops it, because none of its
    // checks keeps an empty value.
    T.attributes.push_back(std::move(attr));
  }
}

bool SafeStyleValue(const std::string& Value) {
  const std::string v = Lower(Value);
  // Any value containing "url" or "expression", in any case, is refused outright. Otherwise
  // "#ff0000" and "rgb(1, 2, 3)" pass, while quotes, ':', ';' and '/' fail.
  if (v.empty() || v.find("url") != std::string::npos || v.find("expression") != std::string::npos) return false;
  return std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '#' || c == ' ' || c == '(' || c == ')' || c == ',' || c == '.' || c == '%' ||
           c == '-';
  });
}

std::string CleanStyle(const std::string& Style) {
  static const std::set<std::string> kProperties = {"color",       "background-color", "text-align",
                                                    "font-weight", "font-style",       "text-decoration",
                                                    "vertical-align", "margin-left",   "background"};
  std::string out;
  std::size_t start = 0;
  // The "<=" lets a final declaration without ';' be read. "color: red; x:1" gives "color:red",
  // because x is not listed, and the trailing ';' is removed at the end.
  while (start <= Style.size()) {
    std::size_t end = Style.find(';', start);
    if (end == std::string::npos) end = Style.size();
    const std::string decl = Style.substr(start, end - start);
    const auto colon = decl.find(':');
    if (colon != std::string::npos) {
      const std::string name = Lower(TrimmedText(decl.substr(0, colon)));
      const std::string value = TrimmedText(decl.substr(colon + 1));
      if (kProperties.count(name) && SafeStyleValue(value)) out += name + ":" + value + ";";
    }
    start = end + 1;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string KeptAttributes(const Tag& T) {
  std::string out;
  for (const Attribute& a : T.attributes) {
    // Values are checked in decoded form, so "jav&#97;script:" is seen as "javascript:" and
    // refused by IsOpenableAddress.
    const std::string value = DecodeEntities(a.value);
    std::string kept;
    // href counts only on a, align only on p and div, and color only on font. style counts on
    // every kept element, and all other attributes are dropped.
    if (a.name == "href" && T.name == "a") {
      if (IsOpenableAddress(value)) kept = TrimmedText(value);
    } else if (a.name == "style") {
      kept = CleanStyle(value);
    } else if (a.name == "align" && (T.name == "p" || T.name == "div")) {
      const std::string v = Lower(TrimmedText(value));
      if (v == "left" || v == "center" || v == "right" || v == "justify") kept = v;
    } else if (a.name == "color" && T.name == "font") {
      if (SafeStyleValue(value)) kept = TrimmedText(value);
    }
    // The kept value is escaped again, so a quote inside it cannot end the attribute.
    if (!kept.empty()) out += " " + a.name + "=\"" + HtmlEscape(kept) + "\"";
  }
  return out;
}

}  // namespace

// Both quote kinds are escaped as well, so the result fits text and attributes quoted either way.
std::string HtmlEscape(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (const char c : Text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool IsOpenableAddress(const std::string& Address) {
  const std::string a = Lower(TrimmedText(Address));
  if (a.rfind("mailto:", 0) == 0) return a.size() > 7;
  for (const char* scheme : {"http://", "https://"})
    if (a.rfind(scheme, 0) == 0) return a.size() > std::string(scheme).size();
  return false;
}

std::string CleanCommentHtml(const std::string& Html) {
  std::string out;
  struct Open {
    std::string name;     // as the comment names it
    std::string emitted;  // as written out
  };
  std::vector<Open> open;  // kept elements not closed yet
  std::size_t text = 0;           // start of the text not written yet
  auto flushText = [&](std::size_t Until) {
    if (Until > text) out += CleanText(Html.substr(text, Until - text));
  };
  std::size_t i = 0;
  while ((i = Html.find('<', i)) != std::string::npos) {
    // A comment is dropped along with the markup inside it, after the text before it has been
    // flushed.
    if (Html.compare(i, 4, "<!--") == 0) {
      const std::size_t end = Html.find("-->", i + 4);
      if (end == std::string::npos) break;  // an open comment: the rest is text
      flushText(i);
      i = text = end + 3;
      continue;
    }
    Tag tag;
    if (!ReadTag(Html, i, tag)) {
      // Stepping one character lets the search find a tag right behind a lone '<', so in "<<b>"
      // the b tag is still read.
      ++i;  // a lone "<": escaped with the text
      continue;
    }
    flushText(i);
    const std::string raw = Html.substr(i, tag.end - i);
    i = text = tag.end;
    // An unknown element, such as script, is written as escaped text including its attributes, so
    // it shows literally.
    if (!kKept.count(tag.name)) {
      out += HtmlEscape(raw);
      continue;
    }
    if (tag.name == "br") {
      // "</br>" is dropped. br is never pushed, because it has no closing tag.
      if (!tag.closing) out += "<br>";
      continue;
    }
    if (!tag.closing) {
      const std::string attributes = KeptAttributes(tag);
      // A link without an address it may keep is no link at all.
      const std::string emitted = tag.name == "a" && attributes.find(" href=") == std::string::npos ? "span" : tag.name;
      // An a turned into span gets none of its attributes, not even style. The stack keeps both
      // names, so "</a>" later writes "</span>".
      out += "<" + emitted + (emitted == tag.name ? attributes : std::string()) + ">";
      open.push_back({tag.name, emitted});
      continue;
    }
    // The stack is searched from its top for the innermost open element of that name. A closing
    // tag with nothing open to match is escaped as text.
    const auto match = std::find_if(open.rbegin(), open.rend(), [&](const Open& o) { return o.name == tag.name; });
    if (match == open.rend()) {
      out += HtmlEscape(raw);
      continue;
    }
    // Closing an outer element closes what was left open inside it.
    while (!open.empty()) {
      // For example, "<b><i>x</b></i>" gives "<b><i>x</i></b>&lt;/i&gt;", because the late "</i>"
      // finds nothing open.
      const Open o = open.back();
      open.pop_back();
      out += "</" + o.emitted + ">";
      if (o.name == tag.name) break;
    }
  }
  // Text after the last tag is cleaned too, and then every element still open is closed, innermost
  // first.
  flushText(Html.size());
  while (!open.empty()) {
    out += "</" + open.back().emitted + ">";
    open.pop_back();
  }
  return out;
}
