// Folder listing in pages.
#include "testservice/functions/function_sets.h"
#include "testservice/functions/item_access.h"
#include "testservice/functions/item_answer.h"
#include "testservice/test_service.h"

#include <algorithm>

namespace testservice {

namespace {

// getFolderContents: folder id; first index ("" = 0); page size ("" = everything);
// further switches, of which position 8 is the refresh switch ("s": list without
// refreshing); somewhere a field list "filelist|fi_id|..." naming the list element and
// the fields of each item; position 14 the refresh token of a refresh under way.
void get_folder_contents(FunctionCall& call, Reply& reply) {
  auto page = parse_folder_page(call, reply);
  if (!page) return;
  FieldList list = find_field_list(call);

  auto listing = call.service.files().listing(call.user->id, page->folder);
  if (!listing) {
    reply.answer("error", "Folder not found.");
    return;
  }

  // The first page with an empty refresh switch (position 8) asks the service to refresh
  // the folder from its provider; position 14 carries the token of a refresh under way.
  const std::string refresh_token = call.arg(14);
  FolderSync::Decision sync;
  if (!refresh_token.empty() && page->first != 0) {
    reply.answer("error", "A refresh token belongs to the first page only.");
    return;
  }
  if (page->first == 0 && (call.arg(8).empty() || !refresh_token.empty()))
    sync = call.service.folder_sync().refresh(call.user->id, page->folder, refresh_token);
  if (sync.answer == FolderSync::Answer::UnknownToken) {
    reply.answer("error", "Unknown refresh token.");
    return;
  }
  if (sync.answer == FolderSync::Answer::StillSyncing) {
    add_text(reply.answer(), "stillsyncing", "1");
    return;
  }

  auto root = reply.answer();
  if (!refresh_token.empty() || !sync.token.empty()) add_text(root, "stillsyncing", "0");
  if (!sync.token.empty()) add_text(root.append_child("refreshresult"), "token", sync.token);
  const std::vector<Item>* items = &listing->items;
  add_text(root, "total", std::to_string(items->size()));
  auto list_node = root.append_child(list.list_name.c_str());
  auto [start, end] = page_range(page->first, page->size, page->whole, items->size());
  for (size_t i = start; i < end; ++i)
    write_item(call.service, list_node.append_child("file"), (*items)[i], list.fields,
               call.user->id);
}

}  // namespace

void add_folder_functions(FunctionTable& table) {
  table.add({"getFolderContents", true, {}, {}, get_folder_contents});
}

}  // namespace testservice
