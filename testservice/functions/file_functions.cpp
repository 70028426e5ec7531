// File information and downloads.
#include "testservice/functions/function_sets.h"
#include "testservice/functions/item_access.h"
#include "testservice/functions/item_answer.h"
#include "testservice/test_service.h"

#include <charconv>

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

struct ByteRange {
  uint64_t first = 0, last = 0;
};
enum class RangeResult { None, Ok, Unsatisfiable };

bool parse_number(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n". Anything else (several ranges, other
// units, bad syntax) is ignored and the whole file is served, as HTTP allows.
RangeResult parse_range(const std::string& header, uint64_t size, ByteRange& out) {
  const std::string prefix = "bytes=";
  if (header.rfind(prefix, 0) != 0) return RangeResult::None;
  std::string_view spec = std::string_view(header).substr(prefix.size());
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  if (spec.find(',') != std::string_view::npos) return RangeResult::None;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::None;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  uint64_t first = 0, last = 0;
  if (a.empty()) {
    uint64_t suffix = 0;
    if (!parse_number(b, suffix)) return RangeResult::None;
    if (suffix == 0 || size == 0) return RangeResult::Unsatisfiable;
    first = suffix >= size ? 0 : size - suffix;
    last = size - 1;
  } else {
    if (!parse_number(a, first)) return RangeResult::None;
    if (b.empty()) last = size ? size - 1 : 0;
    else if (!parse_number(b, last) || last < first) return RangeResult::None;
    if (first >= size) return RangeResult::Unsatisfiable;
    if (last >= size) last = size - 1;
  }
  out = {first, last};
  return RangeResult::Ok;
}

// GetFile: file id; file password; "1"/"0" multi-stream allowed (not needed here).
// Answers the content (GET) or only its headers (HEAD), a single Range as 206.
void get_file(FunctionCall& call, Reply& reply) {
  auto item = visible_item(call, call.arg(0));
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
  ByteRange range;
  switch (call.request.has_header("Range")
              ? parse_range(call.request.get_header_value("Range"), size, range)
              : RangeResult::None) {
    case RangeResult::None:
      reply.file_part(call.service.files().content_path(item->id), 0, size, 200);
      break;
    case RangeResult::Ok:
      reply.file_part(call.service.files().content_path(item->id), range.first,
                      range.last - range.first + 1, 206);
      reply.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                            std::to_string(range.last) + "/" +
                                            std::to_string(size));
      break;
    case RangeResult::Unsatisfiable:
      reply.http(416, "");
      reply.set_header("Content-Range", "bytes */" + std::to_string(size));
      break;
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
