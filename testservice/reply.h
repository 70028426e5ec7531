// What a function or path handler answers. The core turns it into the HTTP answer and
// applies a scripted body cut on the way out.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testservice {

// Appends <name>text</name> to node and returns the new element.
pugi::xml_node add_text(pugi::xml_node node, const char* name, const std::string& text);

class Reply {
 public:
  Reply();

  // Starts the XML answer "<response><status>status</status><statusmessage>message
  // </statusmessage></response>" (HTTP 200) and returns the root element, to which the
  // function appends its own elements.
  pugi::xml_node answer(const std::string& status = "ok", const std::string& message = "Success");
  // The root of the XML answer (starting an "ok" answer when none was started).
  pugi::xml_node root();

  // A bare HTTP answer: status code, body and content type (no XML).
  void http(int status, std::string body = {}, std::string content_type = "text/plain");
  // Bytes [offset, offset + length) of a file on disk, streamed in blocks.
  void file_part(const std::filesystem::path& path, uint64_t offset, uint64_t length,
                 int status = 200);
  void set_header(std::string name, std::string value);
  void set_content_type(std::string content_type) { content_type_ = std::move(content_type); }
  // Changes the HTTP status of the answer started so far (an XML answer is sent as 200
  // unless changed here).
  void set_status(int status) { status_ = status; }

  // For the core.
  int status() const { return status_; }
  bool is_xml() const { return xml_ != nullptr; }
  std::string body() const;  // the XML text or the plain body
  const std::string& content_type() const { return content_type_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  bool is_file() const { return !file_.empty(); }
  const std::filesystem::path& file() const { return file_; }
  uint64_t file_offset() const { return file_offset_; }
  uint64_t file_length() const { return file_length_; }

 private:
  int status_ = 200;
  std::unique_ptr<pugi::xml_document> xml_;
  std::string body_;
  std::string content_type_ = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers_;
  std::filesystem::path file_;
  uint64_t file_offset_ = 0, file_length_ = 0;
};

}  // namespace testservice
