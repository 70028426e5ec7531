// Finding an item by its path, checking a file's password, marking favourites.
#include "testservice/functions/function_sets.h"
#include "testservice/functions/item_access.h"
#include "testservice/item_names.h"
#include "testservice/test_service.h"

namespace testservice {

namespace {

// checkPathExists: a path of names below the folder ("/" or "\" between them); the
// folder id. Names are matched exactly and never leave the folder: ".." is just a name.
void check_path_exists(FunctionCall& call, Reply& reply) {
  std::vector<std::string> names;
  const std::string path = call.arg(0);
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find_first_of("/\\", start);
    std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!name.empty()) names.push_back(name);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (names.empty()) return (void)reply.answer("error", "Invalid path.");
  auto parent = parse_id(call.arg(1));
  if (!parent) return (void)reply.answer("error", "Folder not found.");
  std::optional<Item> at;
  if (*parent != 0) {
    at = find_item(call, reply, call.arg(1), Access::Read, "Folder");
    if (!at) return;
    if (!at->folder) return (void)reply.answer("error", "Folder not found.");
  }
  auto& files = call.service.files();
  for (const auto& name : names) {
    std::vector<Item> children;
    if (!at) children = files.children(call.user->id, 0).value_or(std::vector<Item>{});
    else if (at->folder) children = files.all_children(at->id);
    std::optional<Item> next;
    for (const auto& c : children)
      if (same_item_name(c.name, name) && !c.trashed && item_access(call.service, call.user->id, c) != Access::None)
        next = c;
    if (!next) return (void)add_text(reply.answer(), "exists", "n");
    at = next;
  }
  auto root = reply.answer();
  add_text(root, "exists", "y");
  write_item(call.service, root.append_child("file"), *at, {}, call.user->id);
}

// doCheckEncryptionPhrase: file id; password. "checkresult" is "0" when it opens the file.
void check_encryption_phrase(FunctionCall& call, Reply& reply) {
  auto item = find_item(call, reply, call.arg(0), Access::Read);
  if (!item) return;
  if (item->folder) return (void)reply.answer("error", "File not found.");
  bool good = item->encrypted() && call.service.files().check_file_password(item->id, call.arg(1));
  add_text(reply.answer(), "checkresult", good ? "0" : "1");
}

// doFavouriteFile: item id; "1" (or "y") to mark, "0" (or "n") to unmark.
void favourite(FunctionCall& call, Reply& reply) {
  if (!one_of(reply, call.arg(1), {"1", "0", "y", "n"}, "favourite switch")) return;
  auto item = find_item(call, reply, call.arg(0), Access::Read);
  if (!item) return;
  item->favorite = call.arg(1) == "1" || call.arg(1) == "y";
  call.service.files().update(*item);
  reply.answer();
}

// getMyFavouriteFiles: the marked items the user sees; a field list argument chooses the
// elements.
void favourites(FunctionCall& call, Reply& reply) {
  std::vector<Item> items;
  for (const auto& it : call.service.files().all())
    if (it.favorite && !call.service.files().in_trash(it.id) &&
        item_access(call.service, call.user->id, it) != Access::None)
      items.push_back(it);
  answer_item_page(call, reply, items, {}, {});
}

}  // namespace

void add_lookup_functions(FunctionTable& table) {
  table.add({"checkPathExists", true, {}, {}, check_path_exists});
  table.add({"doCheckEncryptionPhrase", true, {1}, {}, check_encryption_phrase});
  table.add({"doFavouriteFile", true, {}, {}, favourite});
  table.add({"getMyFavouriteFiles", true, {}, {}, favourites});
}

}  // namespace testservice
