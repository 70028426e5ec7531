// File information and downloads.
#include "testservice/functions/function_sets.h"
#include "testservice/functions/item_access.h"
#include "testservice/functions/item_answer.h"
#include "testservice/test_service.h"
#include "testservice/wire_rules.h"

#include <fstream>
#include <iterator>

namespace testservice {

namespace {

// The item when it exists, is not in the trash and the signed-in user may see it.
std::optional<Item> visible_item(FunctionCall& call, const std::string& id_text) {
  auto id = parse_id(id_text);
  if (!id || *id == 0) return std::nullopt;
  auto item = call.service.files().item(*id);
  if (!item || call.service.files().in_trash(item->id) ||
      item_access(call.service, call.user->id, *item) == Access::None)
    return std::nullopt;
  return item;
}

void get_file_info(FunctionCall& call, Reply& reply) {
  auto item = visible_item(call, call.arg(0));
  if (!item) {
    reply.answer("error", "File not found.");
    return;
  }
  auto root = reply.answer();
  write_item(call.service, root.append_child("file"), *item, {}, call.user->id);
  add_text(root, "filepath", item_path(call.service.files(), *item));
  add_text(root, "lockeduser", item->locker);
  add_text(root, "lockedusername", item->locker_name);
  add_text(root, "lockedtime", item->locked_time);
}

// An earlier version's kept bytes, whole or the asked range.
void get_version(FunctionCall& call, Reply& reply, const Version& version) {
  std::string bytes = version.content;
  if (!version.kept_file.empty()) {
    std::ifstream in(version.kept_file, std::ios::binary);
    if (!in) return (void)reply.http(404, "404 Not Found\n");
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::optional<ExactRange> range;
  if (call.request.has_header("Range")) range = parse_exact_range(call.request.get_header_value("Range"));
  if (!range) {
    reply.http(200, bytes, "application/octet-stream");
  } else if (range->last >= bytes.size()) {
    reply.http(416, "");
    reply.set_header("Content-Range", "bytes */" + std::to_string(bytes.size()));
  } else {
    reply.http(206, bytes.substr(range->first, range->last - range->first + 1), "application/octet-stream");
    reply.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                          std::to_string(range->last) + "/" + std::to_string(bytes.size()));
  }
  reply.set_header("Accept-Ranges", "bytes");
}

// GetFile: file id (or an earlier version's id); file password; "1"/"0" multi-stream
// allowed (not needed here). Answers the content (GET) or only its headers (HEAD), a
// Range as 206.
void get_file(FunctionCall& call, Reply& reply) {
  auto item = visible_item(call, call.arg(0));
  if (!item)
    if (auto version = find_version(call, call.arg(0), Access::Read)) return get_version(call, reply, *version);
  if (!item || item->folder) {
    reply.http(404, "404 Not Found\n");
    return;
  }
  if (!call.service.files().check_file_password(item->id, call.arg(1))) {
    reply.http(401, "401 Unauthorized\n");
    return;
  }
  uint64_t size = uint64_t(item->size);
  std::string optimal = call.service.range_optimal();
  auto common_headers = [&] {
    reply.set_header("Accept-Ranges", "bytes");
    if (!optimal.empty()) reply.set_header("X-Range-Optimal", optimal);
  };
  // The core let only "bytes=first-last" through; the last byte must lie in the file
  // (a client that asks for the byte at the size has an off-by-one).
  std::optional<ExactRange> range;
  if (call.request.has_header("Range")) range = parse_exact_range(call.request.get_header_value("Range"));
  if (!range) {
    reply.file_part(call.service.files().content_path(item->id), 0, size, 200);
  } else if (range->last >= size) {
    reply.http(416, "");
    reply.set_header("Content-Range", "bytes */" + std::to_string(size));
  } else {
    reply.file_part(call.service.files().content_path(item->id), range->first,
                    range->last - range->first + 1, 206);
    reply.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                          std::to_string(range->last) + "/" +
                                          std::to_string(size));
  }
  common_headers();
}

}  // namespace

void add_file_functions(FunctionTable& table) {
  table.add({"getFileInfo", true, {}, {}, get_file_info});
  table.add({"getFileFullInfo", true, {}, {}, get_file_info});
  table.add({"GetFile", true, {1}, {}, get_file});
}

}  // namespace testservice
