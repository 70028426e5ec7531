/*
 * Shared helpers for function handlers. item_access rates a user's access from trash state,
 * ownership and shares up the folder chain. find_item, find_version and find_target_folder build
 * on it. find_item and find_target_folder answer the error themselves and return nullopt, so the
 * handler only returns. The rest parse ids, id lists, page bounds and field lists and write item
 * pages. Comparisons with std::max and < rely on Access ordering None below Read below Write.
 */
#include "testservice/functions/item_access.h"

#include "testservice/functions/item_answer.h"
#include "testservice/test_service.h"

#include <algorithm>

namespace testservice {

Access item_access(TestService& service, const std::string& user_id, const Item& item) {
  // In the trash only the owner keeps access; shares no longer count.
  if (service.files().in_trash(item.id)) return item.owner_id == user_id ? Access::Write : Access::None;
  if (item.owner_id == user_id) return Access::Write;
  auto& groups = service.records().groups;
  Access best = Access::None;
  // The item's own shares, then those of the folders above it: the direct parent's
  // share reaches it always, a share further up only when it covers subfolders.
  std::optional<Item> at = item;
  // Depth 0 is the item itself, 1 its parent, 2 and more the folders above. At most 1000 levels
  // are walked, so a loop in parent ids cannot spin forever.
  for (int depth = 0; at && depth < 1000; ++depth) {
    for (const auto& share : groups.shares_of_item(at->id)) {
      // For a file in folder A inside folder B, a share of A counts always, but a share of B only
      // when it covers subfolders.
      if (depth >= 2 && !share.subfolders) continue;
      if (!groups.reaches(share, user_id)) continue;
      best = std::max(best, share.writable ? Access::Write : Access::Read);
    }
    // Parent id 0 ends the walk at the top; a parent that cannot be found ends it too, since
    // item() then gives nothing.
    if (at->parent_id == 0) break;
    at = service.files().item(at->parent_id);
  }
  return best;
}

std::optional<Item> find_item(FunctionCall& call, Reply& reply, const std::string& id_text,
                              Access need, const char* what) {
  auto id = parse_id(id_text);
  std::optional<Item> item;
  if (id && *id != 0) item = call.service.files().item(*id);
  Access access = item ? item_access(call.service, call.user->id, *item) : Access::None;
  // A missing item, one the user cannot see and one in the trash all get the same not-found
  // answer.
  if (!item || access == Access::None || call.service.files().in_trash(item->id)) {
    reply.answer("error", std::string(what) + " not found.");
    return std::nullopt;
  }
  // Known and visible, but Read where Write is needed, so the answer is access denied rather than
  // not found.
  if (access < need) {
    reply.answer("error", "Access denied.");
    return std::nullopt;
  }
  return item;
}

// Answers nothing itself; the caller decides what to answer on nullopt.
std::optional<Version> find_version(FunctionCall& call, const std::string& id_text, Access need) {
  auto id = parse_id(id_text);
  if (!id || *id == 0) return std::nullopt;
  auto version = call.service.records().versions.find(*id);
  if (!version) return std::nullopt;
  auto file = call.service.files().item(version->file_id);
  if (!file || call.service.files().in_trash(file->id) ||
      item_access(call.service, call.user->id, *file) < need)
    return std::nullopt;
  return version;
}

bool locked_by_other(FunctionCall& call, Reply& reply, const Item& item) {
  // An empty locker or "0" means unlocked; the user's own lock does not block them.
  if (item.locker.empty() || item.locker == "0" || item.locker == call.user->id) return false;
  std::string who = item.locker_name.empty() ? "another user" : item.locker_name;
  reply.answer("error", "The file is locked by " + who + ".");
  return true;
}

bool valid_item_name(const std::string& name) {
  // Control characters cannot appear in an XML answer at all (a conforming parser rejects
  // the document), so a name holding one is refused when it would be created.
  bool control = std::any_of(name.begin(), name.end(), [](char c) {
    // Bytes below 0x20 and DEL count as control characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  return !name.empty() && name != "." && name != ".." && !control &&
         name.find_first_of("/\\") == std::string::npos;
}

std::optional<int64_t> find_target_folder(FunctionCall& call, Reply& reply,
                                          const std::string& id_text) {
  auto id = parse_id(id_text);
  // Id 0 is the top level and is accepted without an access check. Text that does not parse falls
  // through to find_item, which answers the error.
  if (id && *id == 0) return 0;
  auto folder = find_item(call, reply, id_text, Access::Write, "Folder");
  if (!folder) return std::nullopt;
  if (!folder->folder) {
    reply.answer("error", "Folder not found.");
    return std::nullopt;
  }
  return folder->id;
}

// "12,34," gives 12 and 34. An id that fails to parse, or is 0, fails the whole list.
std::optional<std::vector<int64_t>> parse_id_list(const std::string& text) {
  std::vector<int64_t> ids;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    auto id = parse_id(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                     : comma - start));
    if (!id || *id == 0) return std::nullopt;
    ids.push_back(*id);
    if (comma == std::string::npos) break;
    start = comma + 1;
    // A trailing comma is accepted and ends the list.
    if (start == text.size()) break;  // the client ends each id with a comma
  }
  return ids;
}

FieldList find_field_list(const FunctionCall& call) {
  FieldList list;
  // field_list_at is an argument index set for functions whose field list has a fixed position.
  if (call.field_list_at) {
    list = parse_field_list(call.arg(*call.field_list_at));
  } else {
    // A function without a fixed position (one the client has no method for): the first
    // argument that reads as a field list.
    for (const auto& a : call.arguments) {
      list = parse_field_list(a);
      if (!list.list_name.empty()) break;
    }
  }
  // With no field list found, items go under "filelist" with the default fields.
  if (list.list_name.empty()) list.list_name = "filelist";
  return list;
}

std::optional<FolderPage> parse_folder_page(FunctionCall& call, Reply& reply) {
  auto folder = parse_id(call.arg(0));
  auto first = parse_id(call.arg(1));
  auto size = parse_id(call.arg(2));
  if (!folder || !first || !size) {
    reply.answer("error", "Invalid folder id, first index or page size.");
    return std::nullopt;
  }
  // An empty page-size text marks the page as whole, running from the first index to the end.
  return FolderPage{*folder, *first, *size, call.arg(2).empty()};
}

std::pair<size_t, size_t> page_range(int64_t first, int64_t size, bool whole, size_t total) {
  // Both ends are clamped to total. With first 5, size 10 and total 8, the range is [5,8). With
  // first 20, it is [8,8), an empty page.
  size_t begin = std::min<size_t>(size_t(first), total);
  size_t end = whole ? total : std::min<size_t>(total, begin + size_t(size));
  return {begin, end};
}

void answer_item_page(FunctionCall& call, Reply& reply, const std::vector<Item>& items,
                      const std::string& first_text, const std::string& page_text) {
  auto first = parse_id(first_text);
  auto page = parse_id(page_text);
  if (!first || !page) {
    reply.answer("error", "Invalid first index or page size.");
    return;
  }
  FieldList list = find_field_list(call);
  auto root = reply.answer();
  // total counts every item, not only those on this page.
  add_text(root, "total", std::to_string(items.size()));
  auto list_node = root.append_child(list.list_name.c_str());
  auto [start, end] = page_range(*first, *page, page_text.empty(), items.size());
  for (size_t i = start; i < end; ++i)
    write_item(call.service, list_node.append_child("file"), items[i], list.fields, call.user->id);
}

}  // namespace testservice

namespace testservice {

std::string user_option(const UserRecord& user, const std::string& name) {
  // The first option of that name wins; an absent option gives an empty string.
  for (const auto& [n, v] : user.options)
    if (n == name) return v;
  return {};
}

std::string shown_name(const UserRecord& user) { return user.name.empty() ? user.login : user.name; }

bool one_of(Reply& reply, const std::string& text, std::initializer_list<const char*> allowed,
            const char* what) {
  for (const char* a : allowed)
    if (text == a) return true;
  // The error reads "Invalid " plus what, e.g. "Invalid subfolder switch.".
  reply.answer("error", std::string("Invalid ") + what + ".");
  return false;
}

}  // namespace testservice
