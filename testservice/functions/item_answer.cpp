/*
 * Turns items into answer elements and reads the small arguments every item function shares.
 * write_item walks the asked field names, or all_item_fields() in that order, takes each value
 * from the Item (fi_access through item_access, fi_path through item_path), falls back to the
 * item's extra pairs, and appends one text child per known name. parse_field_list and parse_id
 * only read argument text.
 */
#include "testservice/functions/item_answer.h"

#include "testservice/functions/item_access.h"
#include "testservice/test_service.h"
#include "testservice/reply.h"

#include <charconv>

namespace testservice {

// Built once on the first call; the returned reference stays valid for the program's life.
const std::vector<std::string>& all_item_fields() {
  static const std::vector<std::string> fields = {
      "fi_id",        "fi_pid",      "fi_name",      "fi_type",       "fi_size",
      "fi_created",   "fi_modified", "fi_localtime", "fi_lastaccessed", "fi_encrypted",
      "fi_orgid",     "fi_public",   "fi_favorite",  "us_id",         "locker",
      "fi_access",    "refreshonbackgroundonly", "fi_description", "fi_tags", "fi_structtype"};
  return fields;
}

FieldList parse_field_list(const std::string& text) {
  FieldList list;
  // Text without any '|' is no field list, so "filelist" alone gives an empty name and no fields.
  if (text.find('|') == std::string::npos) return list;
  size_t start = 0;
  bool first = true;
  // Using <= lets a trailing '|' yield one last empty word, which is skipped. For example,
  // "filelist|fi_id||fi_name|" gives list_name "filelist" and fields fi_id and fi_name.
  while (start <= text.size()) {
    size_t bar = text.find('|', start);
    std::string word = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (first) list.list_name = word;
    else if (!word.empty()) list.fields.push_back(word);
    first = false;
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return list;
}

std::string item_path(FileStore& files, const Item& item) {
  std::string path = "/" + item.name;
  int64_t parent = item.parent_id;
  // The depth cap of 1000 ends a parent cycle. A missing parent ends the walk early, so the path
  // then starts at the highest ancestor found.
  for (int depth = 0; parent != 0 && depth < 1000; ++depth) {
    auto p = files.item(parent);
    if (!p) break;
    path = "/" + p->name + path;
    parent = p->parent_id;
  }
  return path;
}

std::optional<int64_t> parse_id(const std::string& text) {
  if (text.empty()) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Rejects "12a" (the end check), "-3" (v < 0), a leading "+" or space, and values past int64_t
  // (from_chars reports an error).
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

void write_item(TestService& service, pugi::xml_node node, const Item& item,
                const std::vector<std::string>& fields, const std::string& viewer_id) {
  const auto& wanted = fields.empty() ? all_item_fields() : fields;
  for (const auto& f : wanted) {
    std::string v;
    bool known = true;
    if (f == "fi_id") v = std::to_string(item.id);
    else if (f == "fi_pid") v = std::to_string(item.parent_id);
    else if (f == "fi_name") v = item.name;
    else if (f == "fi_type") v = item.folder ? "1" : "0";
    else if (f == "fi_size") v = std::to_string(item.folder ? 0 : item.size);
    else if (f == "fi_created") v = item.created;
    else if (f == "fi_modified") v = item.modified;
    else if (f == "fi_localtime") v = item.local_time;
    else if (f == "fi_lastaccessed") v = item.last_accessed;
    else if (f == "fi_encrypted") v = item.encrypted() ? "1" : "0";
    else if (f == "fi_orgid") v = "0";
    else if (f == "fi_public") v = item.is_public ? "1" : "0";
    else if (f == "fi_favorite") v = item.favorite ? "1" : "0";
    else if (f == "us_id") v = item.owner_id;
    else if (f == "locker" || f == "fi_locker") v = item.locker;
    else if (f == "fi_access")
      v = item_access(service, viewer_id, item) == Access::Write ? "0" : "1";
    else if (f == "fi_description") v = item.description;
    else if (f == "fi_tags") v = item.tags;
    else if (f == "fi_structtype") {
      // For a file, continue skips the element entirely, so no extra pair of that name is looked
      // for.
      if (!item.folder) continue;
      v = item.struct_type;
    }
    else if (f == "refreshonbackgroundonly") v = "n";
    else if (f == "fi_path") v = item_path(service.files(), item);
    else known = false;
    if (!known) {
      // Every entry is checked, so when several extra pairs share the name, the last one's value
      // is written.
      for (const auto& [name, value] : item.extra)
        if (name == f) { v = value; known = true; }
    }
    // A name that is neither built in nor among the extra pairs writes no element.
    if (known) add_text(node, f.c_str(), v);
  }
  // Elements a later function attached to the item and that no field list names.
  if (fields.empty())
    for (const auto& [name, value] : item.extra) add_text(node, name.c_str(), value);
}

}  // namespace testservice
