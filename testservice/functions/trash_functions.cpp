// The recycle bin: listing, restoring and deleting for good. Each user sees only their
// own trashed items.
#include "testservice/functions/function_sets.h"
#include "testservice/functions/item_access.h"
#include "testservice/test_service.h"

#include <algorithm>

namespace testservice {

namespace {

// The user's item when it is in the trash (itself or below a trashed folder).
std::optional<Item> trashed_item(FunctionCall& call, int64_t id) {
  auto item = call.service.files().item(id);
  if (!item || item->owner_id != call.user->id || !call.service.files().in_trash(id))
    return std::nullopt;
  return item;
}

// getFolderContentsFromTrash: folder id ("0" or "" for the bin itself); first index;
// page size ("" for all); ...; the field list "filelist|fi_id|..." last.
void list_trash(FunctionCall& call, Reply& reply) {
  auto folder = parse_id(call.arg(0));
  if (!folder) return (void)reply.answer("error", "Folder not found.");
  auto& files = call.service.files();
  std::vector<Item> items;
  if (*folder == 0) {
    // The bin shows each trashed subtree by its top.
    for (const auto& it : files.all())
      if (it.owner_id == call.user->id && it.trashed &&
          (it.parent_id == 0 || !files.in_trash(it.parent_id)))
        items.push_back(it);
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
      if (a.folder != b.folder) return a.folder;
      return a.name < b.name;
    });
  } else {
    auto item = trashed_item(call, *folder);
    if (!item || !item->folder) return (void)reply.answer("error", "Folder not found.");
    items = files.all_children(*folder);
  }
  answer_item_page(call, reply, items, call.arg(1), call.arg(2));
}

// doRestoreFromTrash: ids separated by ",". An item whose folder is gone or still in the
// trash comes back to the root.
void restore(FunctionCall& call, Reply& reply) {
  auto ids = parse_id_list(call.arg(0));
  if (!ids) return (void)reply.answer("error", "Invalid ids.");
  auto& files = call.service.files();
  for (int64_t id : *ids)
    if (!trashed_item(call, id)) return (void)reply.answer("error", "Not in the recycle bin.");
  for (int64_t id : *ids) {
    auto item = files.item(id);
    if (!item) continue;
    item->trashed = false;
    item->trashed_time.clear();
    files.update(*item);
    if (item->parent_id != 0 && (!files.item(item->parent_id) || files.in_trash(item->parent_id)))
      files.move(id, 0);
  }
  reply.answer();
}

// doDeleteFromTrash: ids separated by ",".
void delete_for_good(FunctionCall& call, Reply& reply) {
  auto ids = parse_id_list(call.arg(0));
  if (!ids) return (void)reply.answer("error", "Invalid ids.");
  for (int64_t id : *ids)
    if (!trashed_item(call, id)) return (void)reply.answer("error", "Not in the recycle bin.");
  for (int64_t id : *ids) call.service.files().remove(id);
  reply.answer();
}

}  // namespace

void add_trash_functions(FunctionTable& table) {
  table.add({"getFolderContentsFromTrash", true, {}, {}, list_trash});
  table.add({"doRestoreFromTrash", true, {}, {}, restore});
  table.add({"doDeleteFromTrash", true, {}, {}, delete_for_good});
}

}  // namespace testservice
