// Creating, renaming, deleting, copying and publishing files and folders.
#include "testservice/functions/function_sets.h"
#include "testservice/functions/item_access.h"
#include "testservice/item_names.h"
#include "testservice/test_service.h"

namespace testservice {

namespace {

void answer_with_item(FunctionCall& call, Reply& reply, int64_t id,
                      const std::string& status = "ok", const std::string& message = "Success") {
  auto root = reply.answer(status, message);
  if (auto item = call.service.files().item(id))
    write_item(call.service, root.append_child("file"), *item, {}, call.user->id);
}

// A live sibling of that name in the item's folder, other than the item itself.
std::optional<Item> same_name_sibling(FunctionCall& call, const std::string& owner_id,
                                      int64_t parent_id, const std::string& name,
                                      int64_t except_id = 0) {
  auto siblings = call.service.files().listing(owner_id, parent_id);
  if (siblings)
    for (const auto& s : siblings->items)
      if (same_item_name(s.name, name) && s.id != except_id) return s;
  return std::nullopt;
}

// True (after answering the error) when a file at or below the item is locked by
// someone else.
bool foreign_lock_at_or_below(FunctionCall& call, Reply& reply, const Item& top) {
  for (const auto& it : call.service.files().all()) {
    if (it.locker.empty() || it.locker == "0" || it.locker == call.user->id) continue;
    for (std::optional<Item> at = it; at;) {
      if (at->id == top.id) return locked_by_other(call, reply, it);
      if (at->parent_id == 0) break;
      at = call.service.files().item(at->parent_id);
    }
  }
  return false;
}

// Into the trash when the owner works with one, else gone for good.
void delete_item(FunctionCall& call, Item item) {
  auto owner = call.service.users().find_id(item.owner_id);
  if (owner && user_option(*owner, "workwithtrash") == "y") {
    item.trashed = true;
    item.trashed_time = utc_now_text();
    call.service.files().update(item);
  } else {
    call.service.files().remove(item.id);
  }
}

// doCreateNewFolder: name; (unused); parent folder id; structure letter; "1"/"0" org
// folder; "y". An existing folder of that name answers "error_already_exists" with it.
void create_folder(FunctionCall& call, Reply& reply) {
  const std::string name = call.arg(0);
  if (!valid_item_name(name)) return (void)reply.answer("error", "Invalid folder name.");
  if (!one_of(reply, call.arg(3), {"g", "e", "s", "c"}, "folder structure type")) return;
  if (!one_of(reply, call.arg(4), {"0", "1"}, "organisation switch")) return;
  if (call.arg(4) == "1" && call.user->is_org == "0")
    return (void)reply.answer("error", "Organisation folders need an organisation.");
  auto parent = find_target_folder(call, reply, call.arg(2));
  if (!parent) return;
  std::string owner = call.user->id;
  if (*parent != 0) owner = call.service.files().item(*parent)->owner_id;
  if (auto existing = same_name_sibling(call, owner, *parent, name)) {
    if (!existing->folder)
      return (void)reply.answer("error", "A file with this name already exists.");
    return answer_with_item(call, reply, existing->id, "error_already_exists",
                            "A folder with this name already exists.");
  }
  int64_t id = call.service.files().create_folder(owner, *parent, name);
  auto item = call.service.files().item(id);
  if (!item) return (void)reply.answer("error", "The folder could not be created.");
  item->struct_type = call.arg(3);
  call.service.files().update(*item);
  answer_with_item(call, reply, id);
}

// Applies a new name (and description/tags when given) after the shared checks.
void rename_item(FunctionCall& call, Reply& reply, bool folder, const std::string& name,
                 const std::string& description, const std::string& tags, bool replace) {
  auto item = find_item(call, reply, call.arg(0), Access::Write, folder ? "Folder" : "File");
  if (!item) return;
  if (item->folder != folder) return (void)reply.answer("error", folder ? "Folder not found." : "File not found.");
  if (!valid_item_name(name)) return (void)reply.answer("error", "Invalid name.");
  if (locked_by_other(call, reply, *item)) return;
  if (auto other = same_name_sibling(call, item->owner_id, item->parent_id, name, item->id)) {
    if (!replace || other->folder)
      return (void)reply.answer("error_already_exists", "An item with this name already exists.");
    if (locked_by_other(call, reply, *other)) return;
    delete_item(call, *other);
  }
  item->name = name;
  // Empty texts keep what is there: the short forms of the calls send them empty.
  if (!description.empty()) item->description = description;
  if (!tags.empty()) item->tags = tags;
  call.service.files().update(*item);
  answer_with_item(call, reply, item->id);
}

// doRenameFile: file id; name; description; tags; "0"; "n"; "y"/"n" replace an existing
// file of that name.
void rename_file(FunctionCall& call, Reply& reply) {
  if (!one_of(reply, call.arg(6), {"y", "n"}, "replace switch")) return;
  rename_item(call, reply, false, call.arg(1), call.arg(2), call.arg(3), call.arg(6) == "y");
}

// doRenameFolder: folder id; name; description (may be left out).
void rename_folder(FunctionCall& call, Reply& reply) {
  rename_item(call, reply, true, call.arg(1), call.arg(2), {}, false);
}

// doDeleteFile / doDeleteFolder: the id. doDeleteFile also removes an earlier version of
// a file the user may change, named by the version's id.
void delete_kind(FunctionCall& call, Reply& reply, bool folder) {
  if (!folder)
    if (auto version = find_version(call, call.arg(0), Access::Write)) {
      call.service.records().versions.remove(version->id);
      return (void)reply.answer();
    }
  auto item = find_item(call, reply, call.arg(0), Access::Write, folder ? "Folder" : "File");
  if (!item) return;
  if (item->folder != folder) return (void)reply.answer("error", folder ? "Folder not found." : "File not found.");
  if (foreign_lock_at_or_below(call, reply, *item)) return;
  delete_item(call, *item);
  reply.answer();
}

// doPublicFile: file id; "1" public, "0" private.
void public_file(FunctionCall& call, Reply& reply) {
  if (!one_of(reply, call.arg(1), {"0", "1"}, "public switch")) return;
  auto item = find_item(call, reply, call.arg(0), Access::Write);
  if (!item) return;
  if (locked_by_other(call, reply, *item)) return;
  item->is_public = call.arg(1) == "1";
  call.service.files().update(*item);
  reply.answer();
}

// doCopyFile / doCopyFolders: ids separated by ","; target folder id. Answers the copies.
void copy_items(FunctionCall& call, Reply& reply, bool folders) {
  auto ids = parse_id_list(call.arg(0));
  if (!ids) return (void)reply.answer("error", "Invalid ids.");
  auto target = find_target_folder(call, reply, call.arg(1));
  if (!target) return;
  std::string target_owner = call.user->id;
  if (*target != 0) target_owner = call.service.files().item(*target)->owner_id;
  std::vector<Item> sources;
  for (int64_t id : *ids) {
    auto item = find_item(call, reply, std::to_string(id), Access::Read, folders ? "Folder" : "File");
    if (!item) return;
    if (item->folder != folders) return (void)reply.answer("error", "Wrong kind of item.");
    if (item->owner_id != target_owner) return (void)reply.answer("error", "Access denied.");
    sources.push_back(*item);
  }
  std::vector<int64_t> copies;
  for (const auto& s : sources) {
    int64_t copy = call.service.files().copy(s.id, *target);
    if (copy == 0) return (void)reply.answer("error", "A folder cannot be copied into itself.");
    copies.push_back(copy);
  }
  auto list = reply.answer().append_child("filelist");
  for (int64_t id : copies)
    if (auto item = call.service.files().item(id))
      write_item(call.service, list.append_child("file"), *item, {}, call.user->id);
}

}  // namespace

void add_item_functions(FunctionTable& table) {
  table.add({"doCreateNewFolder", true, {}, {}, create_folder});
  table.add({"doRenameFile", true, {}, {}, rename_file});
  table.add({"doRenameFolder", true, {}, {}, rename_folder});
  table.add({"doDeleteFile", true, {}, {}, [](FunctionCall& c, Reply& r) { delete_kind(c, r, false); }});
  table.add({"doDeleteFolder", true, {}, {}, [](FunctionCall& c, Reply& r) { delete_kind(c, r, true); }});
  table.add({"doPublicFile", true, {}, {}, public_file});
  table.add({"doCopyFile", true, {}, {}, [](FunctionCall& c, Reply& r) { copy_items(c, r, false); }});
  table.add({"doCopyFolders", true, {}, {}, [](FunctionCall& c, Reply& r) { copy_items(c, r, true); }});
}

}  // namespace testservice
