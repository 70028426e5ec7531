// Folder listing in pages.
#include "testservice/functions/function_sets.h"
#include "testservice/functions/item_answer.h"
#include "testservice/test_service.h"

#include <algorithm>

namespace testservice {

namespace {

// getFolderContents: folder id; first index ("" = 0); page size ("" = everything);
// further switches the service does not need; and somewhere a field list
// "filelist|fi_id|..." naming the list element and the fields of each item.
void get_folder_contents(FunctionCall& call, Reply& reply) {
  auto folder = parse_id(call.arg(0));
  auto first = parse_id(call.arg(1));
  auto page = parse_id(call.arg(2));
  if (!folder || !first || !page) {
    reply.answer("error", "Invalid folder id, first index or page size.");
    return;
  }
  FieldList list;
  for (const auto& a : call.arguments) {
    list = parse_field_list(a);
    if (!list.list_name.empty()) break;
  }
  if (list.list_name.empty()) list.list_name = "filelist";

  auto items = call.service.files().children(call.user->id, *folder);
  if (!items) {
    reply.answer("error", "Folder not found.");
    return;
  }
  auto root = reply.answer();
  add_text(root, "total", std::to_string(items->size()));
  auto list_node = root.append_child(list.list_name.c_str());
  size_t start = std::min<size_t>(size_t(*first), items->size());
  size_t end = call.arg(2).empty() ? items->size()
                                   : std::min<size_t>(items->size(), start + size_t(*page));
  for (size_t i = start; i < end; ++i)
    write_item(call.service, list_node.append_child("file"), (*items)[i], list.fields,
               call.user->id);
}

}  // namespace

void add_folder_functions(FunctionTable& table) {
  table.add({"getFolderContents", true, {}, {}, get_folder_contents});
}

}  // namespace testservice
