/*
 * Reads a multipart/form-data upload as a stream and passes the file's bytes to a sink without
 * holding the whole body. multipart_boundary takes the boundary from the Content-Type and checks
 * it. A MultipartFileReader built with that boundary is fed body blocks in order, then closed with
 * finish. feed gathers the part headers up to the blank line and accepts only the client's single
 * Content-Disposition line. After that it emits data but holds back the last bytes that could be
 * the closing line, and finish checks them. A failure sets the Failed state and its error text,
 * and later calls return false.
 */
#include "testservice/multipart_file_reader.h"

#include <strings.h>

#include <algorithm>
namespace testservice {

namespace {

// Caps the opening line plus headers, so a body without a blank line cannot grow head_ without
// bound.
constexpr size_t kMaxHead = 16384;

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// RFC 2046 boundary characters.
bool boundary_ok(const std::string& b) {
  if (b.empty() || b.size() > 70) return false;
  for (unsigned char c : b)
    if (!(isalnum(c) || std::string_view("'()+_,-./:=? ").find(char(c)) != std::string_view::npos))
      return false;
  return b.back() != ' ';
}

// Reads a parameter value at pos: a quoted string (backslash escapes undone) or a token.
std::string param_value(std::string_view text, size_t& pos) {
  std::string out;
  if (pos < text.size() && text[pos] == '"') {
    for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
      // A backslash makes the next character literal; a backslash at the very end is kept itself.
      if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
      out += text[pos];
    }
    // Steps past the closing quote; without one the value runs to the end of text.
    if (pos < text.size()) ++pos;
  } else {
    while (pos < text.size() && text[pos] != ';') out += text[pos++];
    out = trim(out);
  }
  return out;
}

// Browsers and form encoders write '"', CR and LF of a file name as %22, %0D and %0A;
// nothing else is decoded, so a name that holds "%41" keeps it.
std::string undo_form_name_escapes(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // A "%" with fewer than two characters after it is copied as it is.
    if (name[i] == '%' && i + 2 < name.size()) {
      std::string code = name.substr(i + 1, 2);
      if (strcasecmp(code.c_str(), "22") == 0) { out += '"'; i += 2; continue; }
      if (strcasecmp(code.c_str(), "0D") == 0) { out += '\r'; i += 2; continue; }
      if (strcasecmp(code.c_str(), "0A") == 0) { out += '\n'; i += 2; continue; }
    }
    out += name[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  size_t semi = content_type.find(';');
  if (strcasecmp(trim(content_type.substr(0, semi)).c_str(), "multipart/form-data") != 0)
    return std::nullopt;
  // Parameters are read in order; the first one named boundary, in any case, decides, and a
  // parameter without "=" ends the search with nullopt.
  while (semi != std::string_view::npos) {
    size_t pos = semi + 1;
    while (pos < content_type.size() && content_type[pos] == ' ') ++pos;
    size_t eq = content_type.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = trim(content_type.substr(pos, eq - pos));
    pos = eq + 1;
    std::string value = param_value(content_type, pos);
    if (strcasecmp(name.c_str(), "boundary") == 0)
      return boundary_ok(value) ? std::optional<std::string>(value) : std::nullopt;
    semi = content_type.find(';', pos);
  }
  return std::nullopt;
}

MultipartFileReader::MultipartFileReader(std::string boundary, Sink on_file_data)
    : boundary_(std::move(boundary)), sink_(std::move(on_file_data)) {
  // The file data ends where this line begins; e.g. boundary "xy" gives the 10 bytes
  // "\r\n--xy--\r\n", which is how much feed holds back.
  closing_ = "\r\n--" + boundary_ + "--\r\n";
}

bool MultipartFileReader::fail(std::string why) {
  state_ = State::Failed;
  error_ = std::move(why);
  return false;
}

bool MultipartFileReader::emit(const char* data, size_t size) {
  if (size == 0) return true;
  file_bytes_ += size;
  if (!sink_(data, size)) return fail("the file data was refused");
  return true;
}

bool MultipartFileReader::parse_part_headers() {
  std::string opening = "--" + boundary_ + "\r\n";
  if (head_.compare(0, opening.size(), opening) != 0)
    return fail("the body does not start with the boundary line");
  // head_ ends in the 4 bytes "\r\n\r\n"; without them only the header text is left.
  if (head_.size() < opening.size() + 4) return fail("the part has no Content-Disposition");
  part_headers_ = head_.substr(opening.size(), head_.size() - opening.size() - 4);
  // One header line in the client's words and order; nothing else.
  const std::string lead = "Content-Disposition: form-data; name=\"file_1\"; filename=\"";
  if (part_headers_.size() < lead.size() + 1 || part_headers_.compare(0, lead.size(), lead) != 0 ||
      part_headers_.back() != '"')
    return fail("the part header is not the client's Content-Disposition line");
  // The name lies between the lead and the last quote, still form-escaped.
  std::string name = part_headers_.substr(lead.size(), part_headers_.size() - lead.size() - 1);
  // The check comes before the escapes are undone, so %22, %0D and %0A still become a quote, CR
  // and LF.
  if (name.find_first_of("\"\r\n") != std::string::npos)
    return fail("the file name holds a quote or a line break unescaped");
  field_name_ = "file_1";
  file_name_ = undo_form_name_escapes(name);
  has_file_name_ = true;
  return true;
}

bool MultipartFileReader::feed(const char* data, size_t size) {
  if (state_ == State::Failed || state_ == State::Done) return false;
  if (state_ == State::Head) {
    size_t take = 0;
    // Look for the blank line that ends the part's headers, across block borders.
    while (take < size) {
      head_ += data[take++];
      // Stops right after the blank line so the rest of this block goes on as file data below.
      if (head_.size() >= 4 && head_.compare(head_.size() - 4, 4, "\r\n\r\n") == 0) break;
      if (head_.size() > kMaxHead) return fail("the part's headers are too long");
    }
    // The block ended before the blank line; the next block continues the search.
    if (head_.size() < 4 || head_.compare(head_.size() - 4, 4, "\r\n\r\n") != 0) return true;
    if (!parse_part_headers()) return false;
    state_ = State::Data;
    data += take;
    size -= take;
  }
  // Everything but the last closing_.size() bytes seen so far is certainly file data.
  size_t hold = closing_.size();
  // Up to hold bytes seen in all: none can yet be known to be file data.
  if (tail_.size() + size <= hold) {
    tail_.append(data, size);
    return true;
  }
  size_t total = tail_.size() + size;
  // E.g. hold 10, tail_ 10 bytes and a 4-byte block: total 14, out 4, all taken from tail_, which
  // then keeps its last 6 plus the block's 4.
  size_t out = total - hold;  // bytes to emit, first from tail_, then from data
  size_t from_tail = std::min(out, tail_.size());
  if (!emit(tail_.data(), from_tail)) return false;
  tail_.erase(0, from_tail);
  size_t from_data = out - from_tail;
  if (!emit(data, from_data)) return false;
  tail_.append(data + from_data, size - from_data);
  return true;
}

bool MultipartFileReader::finish() {
  if (state_ == State::Failed) return false;
  if (state_ == State::Head) return fail("the body ended inside the part's headers");
  if (state_ == State::Done) return true;
  size_t data_left;
  // Since tail_ always holds exactly the last bytes, the body must end exactly with the closing
  // line; even one byte after it fails.
  if (tail_.size() >= closing_.size() &&
      tail_.compare(tail_.size() - closing_.size(), closing_.size(), closing_) == 0)
    data_left = tail_.size() - closing_.size();
  else
    return fail("the body does not end with the closing boundary line");
  if (!emit(tail_.data(), data_left)) return false;
  tail_.clear();
  state_ = State::Done;
  return true;
}

}  // namespace testservice
