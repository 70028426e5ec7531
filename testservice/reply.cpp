/*
 * Builds the answer a handler returns in one of three exclusive forms: an XML document, a plain
 * body, or a byte range of a file. Each of answer, http and file_part clears the other forms'
 * state, so the last call wins. Headers added with set_header survive all three.
 */
#include "testservice/reply.h"

#include <sstream>

namespace testservice {

pugi::xml_node add_text(pugi::xml_node node, const char* name, const std::string& text) {
  auto child = node.append_child(name);
  child.text().set(text.c_str());
  return child;
}

Reply::Reply() = default;

pugi::xml_node Reply::answer(const std::string& status, const std::string& message) {
  // Replaces any earlier XML document, so calling answer twice discards elements appended to the
  // first root.
  xml_ = std::make_unique<pugi::xml_document>();
  auto decl = xml_->append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto root = xml_->append_child("response");
  add_text(root, "status", status);
  add_text(root, "statusmessage", message);
  status_ = 200;
  content_type_ = "text/xml; charset=utf-8";
  body_.clear();
  file_.clear();
  return root;
}

pugi::xml_node Reply::root() {
  if (!xml_) return answer();
  return xml_->child("response");
}

void Reply::http(int status, std::string body, std::string content_type) {
  xml_.reset();
  file_.clear();
  status_ = status;
  body_ = std::move(body);
  content_type_ = std::move(content_type);
}

void Reply::file_part(const std::filesystem::path& path, uint64_t offset, uint64_t length,
                      int status) {
  xml_.reset();
  body_.clear();
  status_ = status;
  content_type_ = "application/octet-stream";
  file_ = path;
  file_offset_ = offset;
  file_length_ = length;
}

void Reply::set_header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

std::string Reply::body() const {
  if (!xml_) return body_;
  std::ostringstream out;
  // format_raw writes the declaration and the elements with no indentation or line breaks.
  xml_->save(out, "", pugi::format_raw);
  return out.str();
}

}  // namespace testservice
