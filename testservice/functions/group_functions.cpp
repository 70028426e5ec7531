// Groups and sharing files and folders with a group or with one user.
#include "testservice/functions/function_sets.h"
#include "testservice/functions/item_access.h"
#include "testservice/test_service.h"

#include <algorithm>

namespace testservice {

namespace {

void write_group(FunctionCall& call, pugi::xml_node node, const Group& g, bool with_users) {
  add_text(node, "gr_id", std::to_string(g.id));
  add_text(node, "gr_creator", g.creator_id);
  add_text(node, "gr_title", g.title);
  add_text(node, "gr_description", g.description);
  if (!with_users) return;
  auto users = node.append_child("gr_users");
  std::vector<std::string> ids{g.creator_id};
  ids.insert(ids.end(), g.member_ids.begin(), g.member_ids.end());
  for (const auto& id : ids) {
    auto u = call.service.users().find_id(id);
    auto user = users.append_child("user");
    add_text(user, "us_id", id);
    add_text(user, "us_name", u ? shown_name(*u) : std::string());
  }
}

// getGroupsList: one argument, unused. The groups the user created or belongs to.
void groups_list(FunctionCall& call, Reply& reply) {
  auto list = reply.answer().append_child("grouplist");
  for (const auto& g : call.service.records().groups.groups_of(call.user->id))
    write_group(call, list.append_child("group"), g, true);
}

// doCreateGroup: the group's name.
void create_group(FunctionCall& call, Reply& reply) {
  const std::string title = call.arg(0);
  if (title.find_first_not_of(" \t") == std::string::npos)
    return (void)reply.answer("error", "The group needs a name.");
  if (std::any_of(title.begin(), title.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return (void)reply.answer("error", "Invalid group name.");
  auto& groups = call.service.records().groups;
  for (const auto& g : groups.groups_of(call.user->id))
    if (g.creator_id == call.user->id && g.title == title)
      return (void)reply.answer("error_already_exists", "A group with this name already exists.");
  auto g = groups.group(groups.create_group(call.user->id, title));
  write_group(call, reply.answer().append_child("group"), *g, false);
}

// The share's audience from group id (argument 0) and user id (argument 4): a group the
// sharer belongs to, else another existing user. Answers the error itself.
std::optional<Share> audience(FunctionCall& call, Reply& reply) {
  Share share;
  auto group_id = parse_id(call.arg(0));
  if (!group_id) return reply.answer("error", "Group not found."), std::nullopt;
  if (*group_id != 0) {
    if (!call.service.records().groups.is_member(*group_id, call.user->id))
      return reply.answer("error", "Group not found."), std::nullopt;
    share.group_id = *group_id;
    return share;
  }
  auto user_id = parse_id(call.arg(4));
  if (!user_id || *user_id == 0 || !call.service.users().find_id(call.arg(4)) ||
      call.arg(4) == call.user->id)
    return reply.answer("error", "User not found."), std::nullopt;
  share.user_id = call.arg(4);
  return share;
}

// doShareFileWithGroup: group id; file id; (unused); comment; user id (when the group id
// is empty or "0"). Answers the shared file as "sharedforme".
void share_file(FunctionCall& call, Reply& reply) {
  auto share = audience(call, reply);
  if (!share) return;
  auto item = find_item(call, reply, call.arg(1), Access::Write);
  if (!item) return;
  if (item->folder) return (void)reply.answer("error", "File not found.");
  share->item_id = item->id;
  share->sharer_id = call.user->id;
  share->comment = call.arg(3);
  int64_t share_id = call.service.records().groups.add_share(*share);
  auto node = reply.answer().append_child("sharedforme");
  write_item(call.service, node, *item, {}, call.user->id);
  add_text(node, "gr_id", std::to_string(share->group_id));
  add_text(node, "gr_sharedid", std::to_string(share_id));
  add_text(node, "us_name", shown_name(*call.user));
}

// doShareFolderWithGroup: group id; folder id; (unused); comment; user id; "y"/"n"
// including subfolders.
void share_folder(FunctionCall& call, Reply& reply) {
  if (!one_of(reply, call.arg(5), {"y", "n"}, "subfolder switch")) return;
  auto share = audience(call, reply);
  if (!share) return;
  auto item = find_item(call, reply, call.arg(1), Access::Write, "Folder");
  if (!item) return;
  if (!item->folder) return (void)reply.answer("error", "Folder not found.");
  share->item_id = item->id;
  share->sharer_id = call.user->id;
  share->comment = call.arg(3);
  share->subfolders = call.arg(5) == "y";
  int64_t share_id = call.service.records().groups.add_share(*share);
  add_text(reply.answer(), "gr_sharedid", std::to_string(share_id));
}

}  // namespace

void add_group_functions(FunctionTable& table) {
  table.add({"getGroupsList", true, {}, {}, groups_list});
  table.add({"doCreateGroup", true, {}, {}, create_group});
  table.add({"doShareFileWithGroup", true, {}, {}, share_file});
  table.add({"doShareFolderWithGroup", true, {}, {}, share_folder});
}

}  // namespace testservice
