/*
 * Serves the file store through a small WebDAV server over HTTP/1.1. An acceptor thread polls the
 * listening socket and starts one thread per connection. That thread reads request heads, parses
 * each into a Request and hands it to an Exchange. Exchange authenticates Basic credentials
 * against the user store and maps the path below kRootPath to an item by walking the user's folder
 * listings. It answers OPTIONS, PROPFIND, GET, HEAD, PUT, MKCOL, DELETE, MOVE and COPY, reading or
 * discarding the request body before it answers, so a kept-alive connection stays aligned on
 * request boundaries. stop flags the threads, joins them and closes the sockets.
 */
#include "testservice/webdav_face.h"

#include "testservice/mime_base64.h"
#include "testservice/test_service.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace testservice {

// Held by connections_ through a unique_ptr, so its address stays fixed for the thread that serves
// it. That thread sets done when serve returns; the acceptor or stop then joins it and closes fd.
struct WebDavFace::Connection {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
  std::string buffer;  // bytes read but not yet used
};

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Strips spaces and tabs at both ends and carriage returns at the end, which also removes the \r
// that getline leaves on header lines.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Loops until every byte is sent. MSG_NOSIGNAL turns a peer that has gone into an error return
// instead of SIGPIPE, and EINTR retries.
bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads more bytes into c.buffer; false at the end of the connection or when stopping.
bool read_more(WebDavFace::Connection& c, const std::atomic<bool>& stopping) {
  char buf[65536];
  // Polls in 200 ms steps so a stop is seen even on an idle connection. Each successful call
  // appends one recv's worth, at most 64 KiB.
  while (!stopping) {
    pollfd p{c.fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    // Zero means the peer closed and a negative value a socket error; both end the connection.
    if (n <= 0) return false;
    c.buffer.append(buf, static_cast<size_t>(n));
    return true;
  }
  return false;
}

std::string percent_decode(const std::string& s, bool* ok) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A % needs two hex digits after it; a cut-off or malformed escape makes the whole text
      // invalid.
      if (i + 2 >= s.size() || !isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        *ok = false;
        return {};
      }
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Letters, digits, "-_.~" and "/" pass unchanged; every other byte becomes %XX in upper-case
    // hex, so a space becomes %20.
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Escapes the four characters that matter in element text and double-quoted attributes;
// apostrophes pass unchanged.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

time_t parse_service_time(const std::string& text) {
  std::tm tm{};
  // Reads the service's "Y-M-D h:m:s" text as UTC. A text missing any of the six fields, or with a
  // year before 1970, gives 0, which prints as the epoch.
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6 || tm.tm_year < 1970)
    return 0;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm takes the fields as UTC and normalises values out of range.
  return timegm(&tm);
}

std::string http_date(time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string iso_date(time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The path segments below the root, decoded; nullopt for a path outside the root or a
// malformed one. Segments "." and ".." are refused.
std::optional<std::vector<std::string>> segments_of(const std::string& target) {
  // Any query is cut off, and an absolute URL such as a Destination header may carry is reduced to
  // its path.
  std::string path = target.substr(0, target.find('?'));
  if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) {
    const size_t slash = path.find('/', path.find("://") + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  const std::string root = WebDavFace::kRootPath;
  // The root path without its last character also counts as the root.
  if (path == root.substr(0, root.size() - 1)) path = root;
  if (path.rfind(root, 0) != 0) return std::nullopt;
  std::vector<std::string> segments;
  std::stringstream in(path.substr(root.size()));
  std::string part;
  // Empty segments from doubled or trailing slashes are skipped, so "a//b/" below the root gives
  // the two segments a and b.
  while (std::getline(in, part, '/')) {
    if (part.empty()) continue;
    bool ok = true;
    std::string name = percent_decode(part, &ok);
    // The check runs after decoding, so an encoded "..", "." or NUL is refused as well.
    if (!ok || name == "." || name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
    segments.push_back(name);
  }
  return segments;
}

// Handles one parsed request on a connection. It keeps references to the connection and the
// request, so it must not outlive them. close_ comes from the Connection header and makes run
// report that the connection ends after the answer.
class Exchange {
 public:
  Exchange(TestService& service, WebDavFace::Connection& c, const std::atomic<bool>& stopping,
           const Request& req)
      : service_(service), c_(c), stopping_(stopping), req_(req) {}

  // Handles the request; false when the connection must end.
  bool run() { return handle() && !close_; }

 private:
  // Handles the request; false on a broken connection.
  bool handle();
  bool respond(int status, const std::string& reason, const std::string& body = {},
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               const std::string& type = "text/plain; charset=utf-8");
  // The body of the request, into file (or discarded when file is empty); false on a
  // broken connection.
  bool read_body(const std::string& file);
  std::optional<Item> find(const std::vector<std::string>& segments) const;
  std::string href_of(const std::vector<std::string>& segments, bool folder) const;
  std::string propfind_entry(const std::string& href, const Item* item) const;

  bool options();
  bool propfind(const std::vector<std::string>& segments);
  bool get(const std::vector<std::string>& segments, bool head);
  bool put(const std::vector<std::string>& segments);
  bool mkcol(const std::vector<std::string>& segments);
  bool remove(const std::vector<std::string>& segments);
  // MOVE, or COPY when copy is set.
  bool transfer(const std::vector<std::string>& segments, bool copy);

  TestService& service_;
  WebDavFace::Connection& c_;
  const std::atomic<bool>& stopping_;
  const Request& req_;
  std::string user_id_;
  bool close_ = false;
};

bool Exchange::respond(int status, const std::string& reason, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& type) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    head += name + ": " + value + "\r\n";
    // A Content-Length passed in headers, as get does for a body it streams itself, replaces the
    // one taken from body.size().
    if (lower(name) == "content-length") has_length = true;
  }
  if (!has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Content-Type is added only for a non-empty body. get passes its own in headers with an empty
  // body, so it is sent once.
  if (!body.empty()) head += "Content-Type: " + type + "\r\n";
  if (close_) head += "Connection: close\r\n";
  head += "\r\n";
  // For HEAD the head still gives the body's length, and the body is then left out.
  if (!send_all(c_.fd, head.data(), head.size())) return false;
  // A body goes out also when the connection ends after it ("Connection: close").
  return req_.method == "HEAD" || body.empty() || send_all(c_.fd, body.data(), body.size());
}

bool Exchange::read_body(const std::string& file) {
  std::ofstream out;
  // An empty file name discards the body; it must still be consumed so that the next request
  // starts at its head.
  if (!file.empty()) out.open(file, std::ios::binary | std::ios::trunc);
  auto take = [&](size_t n) {
    if (out.is_open()) out.write(c_.buffer.data(), static_cast<std::streamsize>(n));
    c_.buffer.erase(0, n);
  };
  // Each chunk is a hex size line, the data and a CRLF; size 0 ends the body. stoul stops at the
  // first non-hex character, so extensions after the size are passed over. A line with no leading
  // hex digit throws, and serve then ends the connection.
  if (lower(req_.header("transfer-encoding")).find("chunked") != std::string::npos) {
    while (true) {
      size_t eol;
      while ((eol = c_.buffer.find("\r\n")) == std::string::npos)
        if (!read_more(c_, stopping_)) return false;
      const size_t size = std::stoul(c_.buffer.substr(0, eol), nullptr, 16);
      c_.buffer.erase(0, eol + 2);
      if (size == 0) {
        // Takes the line that follows the zero-size chunk, which is the empty line when there are
        // no trailers.
        while (c_.buffer.find("\r\n") == std::string::npos)
          if (!read_more(c_, stopping_)) return false;
        c_.buffer.erase(0, c_.buffer.find("\r\n") + 2);
        break;
      }
      size_t left = size;
      while (left > 0) {
        if (c_.buffer.empty() && !read_more(c_, stopping_)) return false;
        const size_t n = std::min(left, c_.buffer.size());
        take(n);
        left -= n;
      }
      // The CRLF after each chunk's data is dropped unchecked.
      while (c_.buffer.size() < 2)
        if (!read_more(c_, stopping_)) return false;
      c_.buffer.erase(0, 2);
    }
  } else {
    size_t left = 0;
    const std::string length = req_.header("content-length");
    // With neither chunking nor Content-Length the body is empty. A non-numeric length throws out
    // to serve.
    if (!length.empty()) left = std::stoull(length);
    while (left > 0) {
      if (c_.buffer.empty() && !read_more(c_, stopping_)) return false;
      const size_t n = std::min(left, c_.buffer.size());
      take(n);
      left -= n;
    }
  }
  // True when the body was discarded or the file was flushed without error.
  return !out.is_open() || static_cast<bool>(out.flush());
}

std::optional<Item> Exchange::find(const std::vector<std::string>& segments) const {
  Item root;
  root.id = 0;
  root.folder = true;
  root.owner_id = user_id_;
  Item current = root;
  for (const std::string& name : segments) {
    if (!current.folder) return std::nullopt;
    auto children = service_.files().listing(user_id_, current.id);
    if (!children) return std::nullopt;
    const Item* child = children->named(name);
    if (!child) return std::nullopt;
    current = *child;
  }
  return current;
}

std::string Exchange::href_of(const std::vector<std::string>& segments, bool folder) const {
  std::string href = WebDavFace::kRootPath;
  for (size_t i = 0; i < segments.size(); ++i) {
    href += percent_encode(segments[i]);
    // Folders end with a slash and files do not: segments {a, "b c"} as a file give the root
    // followed by a/b%20c.
    if (i + 1 < segments.size() || folder) href += "/";
  }
  return href;
}

std::string Exchange::propfind_entry(const std::string& href, const Item* item) const {
  std::string props = "<D:resourcetype>";
  // A null item stands for the root, shown as a folder with an empty name and both dates at the
  // epoch.
  const bool folder = !item || item->folder;
  if (folder) props += "<D:collection/>";
  props += "</D:resourcetype>";
  const time_t modified = item ? parse_service_time(item->modified) : 0;
  const time_t created = item ? parse_service_time(item->created) : 0;
  props += "<D:displayname>" + xml_escape(item ? item->name : "") + "</D:displayname>";
  props += "<D:getlastmodified>" + http_date(modified) + "</D:getlastmodified>";
  props += "<D:creationdate>" + iso_date(created) + "</D:creationdate>";
  if (!folder) {
    props += "<D:getcontentlength>" + std::to_string(item->size) + "</D:getcontentlength>";
    props += "<D:getcontenttype>application/octet-stream</D:getcontenttype>";
    // The ETag joins id, size and modification time in seconds; get builds the same value, so both
    // answers agree.
    props += "<D:getetag>\"" + std::to_string(item->id) + "-" + std::to_string(item->size) + "-" +
             std::to_string(modified) + "\"</D:getetag>";
  }
  return "<D:response><D:href>" + xml_escape(href) + "</D:href><D:propstat><D:prop>" + props +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

bool Exchange::options() {
  return respond(200, "OK", {},
                 {{"DAV", "1"},
                  {"MS-Author-Via", "DAV"},
                  {"Allow", "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, MKCOL, MOVE, COPY"}});
}

bool Exchange::propfind(const std::vector<std::string>& segments) {
  if (!read_body({})) return false;
  const std::string depth = lower(trim(req_.header("depth")));
  // Depth infinity is refused. A missing or other Depth header lists the children, as depth 1
  // would.
  if (depth == "infinity") return respond(403, "Forbidden", "Depth infinity is not served.");
  auto item = find(segments);
  if (!item) return respond(404, "Not Found", "Not found.");
  const bool root = segments.empty();
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
  body += propfind_entry(href_of(segments, item->folder), root ? nullptr : &*item);
  if (item->folder && depth != "0") {
    auto children = service_.files().listing(user_id_, item->id);
    // A failed listing shows no children instead of failing the answer.
    for (const Item& child : children ? children->items : std::vector<Item>{}) {
      std::vector<std::string> path = segments;
      path.push_back(child.name);
      body += propfind_entry(href_of(path, child.folder), &child);
    }
  }
  body += "</D:multistatus>\n";
  return respond(207, "Multi-Status", body, {}, "application/xml; charset=utf-8");
}

bool Exchange::get(const std::vector<std::string>& segments, bool head) {
  auto item = find(segments);
  if (!item) return respond(404, "Not Found", "Not found.");
  if (item->folder) {
    std::string listing;
    // GET on a folder answers plain text with one name per line, folders marked by a trailing
    // slash.
    for (const Item& child : service_.files().children(user_id_, item->id).value_or(std::vector<Item>{}))
      listing += child.name + (child.folder ? "/" : "") + "\n";
    return respond(200, "OK", listing);
  }
  const int64_t size = item->size;
  // For an empty file last is -1; the length below is forced to 0 in that case.
  int64_t first = 0, last = size - 1;
  int status = 200;
  const std::string range = trim(req_.header("range"));
  if (!range.empty()) {
    long long a = -1, b = -1;
    const std::string spec = range.rfind("bytes=", 0) == 0 ? range.substr(6) : std::string();
    const size_t dash = spec.find('-');
    // Only a single range is honoured. A list with a comma, or a header without "bytes=", is
    // ignored and the whole file goes out with 200.
    const bool single = dash != std::string::npos && spec.find(',') == std::string::npos;
    try {
      if (single && dash > 0) a = std::stoll(spec.substr(0, dash));
      if (single && dash + 1 < spec.size()) b = std::stoll(spec.substr(dash + 1));
    } catch (...) {
      a = b = -1;
    }
    // bytes=a-b serves a to b with b clamped to the end, and bytes=-n serves the last n bytes. For
    // a 1000-byte file, bytes=900-2000 and bytes=-100 both give 900-999.
    if (single && a >= 0) {
      first = a;
      last = (b >= 0 && b < size) ? b : size - 1;
      status = 206;
    } else if (single && a < 0 && b > 0) {
      first = std::max<int64_t>(0, size - b);
      status = 206;
    }
    // A start at or past the end, or after the range's end, answers 416 with the size. For a
    // 1000-byte file bytes=1000- is refused, and so is any range on an empty file.
    if (status == 206 && (first >= size || first > last))
      return respond(416, "Range Not Satisfiable", {}, {{"Content-Range", "bytes */" + std::to_string(size)}});
  }
  const int64_t length = size == 0 ? 0 : last - first + 1;
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Length", std::to_string(length)},
      {"Content-Type", "application/octet-stream"},
      {"Accept-Ranges", "bytes"},
      {"Last-Modified", http_date(parse_service_time(item->modified))},
      {"ETag", "\"" + std::to_string(item->id) + "-" + std::to_string(size) + "-" +
                   std::to_string(parse_service_time(item->modified)) + "\""}};
  if (status == 206)
    headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(size)});
  // The head goes out first with the computed length; the body then follows in 1 MiB pread blocks
  // from the content file.
  if (!respond(status, status == 206 ? "Partial Content" : "OK", {}, headers)) return false;
  if (head || length == 0) return true;
  const int fd = ::open(service_.files().content_path(item->id).c_str(), O_RDONLY | O_CLOEXEC);
  // The head already promised a body, so when the content cannot be opened the connection ends
  // instead of answering again.
  if (fd < 0) return false;
  std::vector<char> buf(1 << 20);
  int64_t left = length, at = first;
  bool ok = true;
  while (left > 0 && ok && !stopping_) {
    const ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())), at);
    if (n <= 0) ok = false;
    else {
      ok = send_all(c_.fd, buf.data(), static_cast<size_t>(n));
      left -= n;
      at += n;
    }
  }
  ::close(fd);
  // A short read, a send error or a stop partway through ends the connection, since fewer than the
  // promised bytes went out.
  return ok && left == 0;
}

bool Exchange::put(const std::vector<std::string>& segments) {
  // A PUT carries no file time: the file's local time is that of the request.
  const std::string requested = utc_now_text();
  const FileStore::Amend stamp = [&](Item& item) { item.local_time = requested; };
  // The root cannot be written; the body is still read before the 405.
  if (segments.empty()) return read_body({}) && respond(405, "Method Not Allowed", "The root is a folder.");
  std::vector<std::string> parent_path(segments.begin(), segments.end() - 1);
  auto parent = find(parent_path);
  auto existing = find(segments);
  // The body is spooled to a temporary file named after the thread and the socket, so concurrent
  // PUTs on different connections use different files.
  const std::filesystem::path temp = service_.options().data_dir / ("webdav-put-" + std::to_string(::gettid()) + "-" + std::to_string(c_.fd));
  if (!read_body(temp.string())) {
    std::filesystem::remove(temp);
    return false;
  }
  // These checks come after the body is read, so an error answer still leaves the connection at
  // the next request.
  if (!parent || !parent->folder) {
    std::filesystem::remove(temp);
    return respond(409, "Conflict", "The parent folder does not exist.");
  }
  if (existing && existing->folder) {
    std::filesystem::remove(temp);
    return respond(405, "Method Not Allowed", "A folder has that name.");
  }
  bool ok;
  if (existing) {
    // The content replaced is kept as a version of the file, as an upload keeps it.
    const auto kept = service_.next_version_file(existing->id);
    // The new content comes from temp and the old goes to kept; the version record is added only
    // when that succeeded.
    ok = service_.files().replace_content_from(existing->id, temp, kept, stamp);
    if (ok) service_.records().versions.add_kept(existing->id, existing->name, kept, existing->created, existing->modified);
  } else ok = service_.files().create_file_from(user_id_, parent->id, segments.back(), temp, {}, stamp) != 0;
  std::error_code ec;
  // The temporary file is removed in every case; the error code keeps a missing file from
  // throwing.
  std::filesystem::remove(temp, ec);
  if (!ok) return respond(500, "Internal Server Error", "The file could not be stored.");
  // 204 when a file was replaced, 201 when one was created.
  return existing ? respond(204, "No Content") : respond(201, "Created");
}

bool Exchange::mkcol(const std::vector<std::string>& segments) {
  // Any Content-Length other than empty or "0" counts as a body, which MKCOL reads and then
  // refuses with 415.
  const bool has_body = !req_.header("content-length").empty() && req_.header("content-length") != "0";
  if (!read_body({})) return false;
  if (has_body) return respond(415, "Unsupported Media Type");
  // The root or a name that exists answers 405; the parent must exist and be a folder, or the
  // answer is 409.
  if (segments.empty() || find(segments)) return respond(405, "Method Not Allowed", "It exists.");
  auto parent = find(std::vector<std::string>(segments.begin(), segments.end() - 1));
  if (!parent || !parent->folder) return respond(409, "Conflict", "The parent folder does not exist.");
  if (!service_.files().create_folder(user_id_, parent->id, segments.back()))
    return respond(500, "Internal Server Error");
  return respond(201, "Created");
}

bool Exchange::remove(const std::vector<std::string>& segments) {
  if (!read_body({})) return false;
  // The root cannot be deleted; any other item found goes through the file store's remove, folders
  // included.
  if (segments.empty()) return respond(403, "Forbidden", "The root stays.");
  auto item = find(segments);
  if (!item) return respond(404, "Not Found");
  service_.files().remove(item->id);
  return respond(204, "No Content");
}

bool Exchange::transfer(const std::vector<std::string>& segments, bool copy) {
  const std::string requested = utc_now_text();
  if (!read_body({})) return false;
  auto item = find(segments);
  if (segments.empty()) return respond(403, "Forbidden", "The root stays.");
  if (!item) return respond(404, "Not Found");
  // Destination is parsed like a request target, so it may be an absolute URL and must lie below
  // the root. Its last segment becomes the new name.
  auto target = segments_of(trim(req_.header("destination")));
  if (!target || target->empty()) return respond(400, "Bad Request", "Bad destination.");
  auto parent = find(std::vector<std::string>(target->begin(), target->end() - 1));
  if (!parent || !parent->folder) return respond(409, "Conflict", "The destination folder does not exist.");
  if (*target == segments) return respond(403, "Forbidden", "Source and destination are the same.");
  // Into itself, or over a folder that holds it: nothing is removed or moved.
  auto starts_with = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
  };
  // Moving a into a/b, or a/b onto a, is refused, because one path starts with the other.
  if (starts_with(*target, segments) || starts_with(segments, *target))
    return respond(409, "Conflict", "The destination lies inside the source or holds it.");
  // Overwrite defaults to true; only "F", in either case, forbids replacing.
  const bool overwrite = lower(trim(req_.header("overwrite"))) != "f";
  auto existing = find(*target);
  if (existing && !overwrite) return respond(412, "Precondition Failed", "The destination exists.");
  // The item at the destination is removed before the copy or move runs.
  if (existing) service_.files().remove(existing->id);
  // What lands on an item replaces it as a PUT would: it takes the request's time.
  const FileStore::Amend place = [&](Item& landed) {
    landed.name = target->back();
    // The landed item takes the request time only when it replaced something; otherwise it keeps
    // its own local time.
    if (existing) landed.local_time = requested;
  };
  if (copy ? !service_.files().copy(item->id, parent->id, place) : !service_.files().move(item->id, parent->id, place))
    return respond(409, "Conflict", copy ? "It cannot be copied there." : "It cannot move there.");
  return existing ? respond(204, "No Content") : respond(201, "Created");
}

bool Exchange::handle() {
  // A client's "Connection: close" makes the answer carry the same header and ends the connection
  // after it.
  if (lower(req_.header("connection")) == "close") close_ = true;
  // Basic authentication with a user of the service.
  const std::string auth = trim(req_.header("authorization"));
  std::optional<UserRecord> user;
  // The scheme matches in any case. Credentials split at the first colon, so a password may
  // contain colons. Bad base64 or a missing colon leaves the user unset.
  if (lower(auth.substr(0, 6)) == "basic ") {
    if (auto decoded = base64_decode(trim(auth.substr(6)))) {
      const size_t colon = decoded->find(':');
      if (colon != std::string::npos)
        user = service_.users().check_password(decoded->substr(0, colon), decoded->substr(colon + 1));
    }
  }
  if (!user) {
    // The body is read before the 401 challenge so that the client can retry on the same
    // connection.
    if (!read_body({})) return false;
    return respond(401, "Unauthorized", "Authentication required.",
                   {{"WWW-Authenticate", "Basic realm=\"VelmoDAV\""}});
  }
  user_id_ = user->id;
  auto segments = segments_of(req_.target);
  if (!segments) {
    read_body({});
    // A target outside the root, or one with a refused segment, answers 404.
    return respond(404, "Not Found", "Not a WebDAV path.");
  }
  const std::string& m = req_.method;
  if (m == "OPTIONS") return read_body({}) && options();
  if (m == "PROPFIND") return propfind(*segments);
  if (m == "GET" || m == "HEAD") return read_body({}) && get(*segments, m == "HEAD");
  if (m == "PUT") return put(*segments);
  if (m == "MKCOL") return mkcol(*segments);
  if (m == "DELETE") return remove(*segments);
  if (m == "MOVE" || m == "COPY") return transfer(*segments, m == "COPY");
  // Any other method answers 405 with the methods that are served.
  if (!read_body({})) return false;
  return respond(405, "Method Not Allowed", {}, {{"Allow", "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, MKCOL, MOVE, COPY"}});
}

}  // namespace

WebDavFace::WebDavFace(TestService& service) : service_(service) {}

WebDavFace::~WebDavFace() { stop(); }

std::string WebDavFace::address() const {
  const std::string& host = service_.options().host;
  // A host containing a colon is taken as IPv6 and put in brackets in the URL.
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + h + ":" + std::to_string(port_) + kRootPath;
}

bool WebDavFace::start(std::string* error) {
  const std::string& host = service_.options().host;
  const bool v6 = host.find(':') != std::string::npos;
  // The address family follows the host text. The port stays 0 in addr, so the system picks a free
  // one, which getsockname reads back.
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    // errno from the call that failed is reported, and listen_fd_ returns to -1 so that stop does
    // nothing.
    if (error) *error = std::string("WebDAV face: ") + std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // stopping_ is cleared before the acceptor starts, so the face can serve again after stop.
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void WebDavFace::stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  // The acceptor is joined before the listening socket closes and before the list is taken, so no
  // connection is added after that.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard l(mutex_);
    // The list is taken out under the lock, and each connection is shut down and joined outside
    // it. shutdown makes the thread's poll and recv return, so the join does not wait for the
    // client.
    connections.swap(connections_);
  }
  for (auto& c : connections) {
    ::shutdown(c->fd, SHUT_RDWR);
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
}

void WebDavFace::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Polls in 100 ms steps so that stop is noticed.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // mutex_ guards connections_ against stop swapping the list out.
    std::lock_guard l(mutex_);
    // Connections that ended are reaped here, so the list stays short.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        ::close((*it)->fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    Connection& ref = *c;
    connections_.push_back(std::move(c));
    // The thread keeps a reference to its Connection; the unique_ptr in connections_ keeps it
    // alive until it is reaped or stop joins the thread.
    ref.thread = std::thread([this, &ref] {
      serve(ref);
      ref.done = true;
    });
  }
}

void WebDavFace::serve(Connection& c) {
  while (!stopping_) {
    size_t end;
    while ((end = c.buffer.find("\r\n\r\n")) == std::string::npos) {
      // A head over 64 KiB without its blank line, an end of connection or a stop ends the
      // connection.
      if (c.buffer.size() > 65536 || !read_more(c, stopping_)) return;
    }
    const std::string head = c.buffer.substr(0, end);
    c.buffer.erase(0, end + 4);
    Request req;
    std::stringstream in(head);
    std::string line;
    std::getline(in, line);
    std::stringstream first(trim(line));
    std::string version;
    first >> req.method >> req.target >> version;
    // A request line without a method, a target and an HTTP/1.x version closes the connection
    // without an answer.
    if (req.method.empty() || req.target.empty() || version.rfind("HTTP/1.", 0) != 0) return;
    while (std::getline(in, line)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Header names are lower-cased, a repeated header keeps only its last value, and lines
      // without a colon are skipped.
      req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    try {
      Exchange exchange(service_, c, stopping_, req);
      // Any exception while handling, such as a malformed chunk size or Content-Length, ends the
      // connection.
      if (!exchange.run()) return;
    } catch (...) {
      return;
    }
  }
}

}  // namespace testservice
