// The small read-only records of a file or a user: versions, classification, contacts.
#include "testservice/functions/function_sets.h"
#include "testservice/functions/item_access.h"
#include "testservice/test_service.h"

namespace testservice {

namespace {

// getFileVersions: file id; "y". The earlier versions, newest first, as items.
void file_versions(FunctionCall& call, Reply& reply) {
  auto item = find_item(call, reply, call.arg(0), Access::Read);
  if (!item) return;
  if (item->folder) return (void)reply.answer("error", "File not found.");
  auto list = reply.answer().append_child("versions");
  for (const auto& v : call.service.records().versions.of_file(item->id)) {
    auto node = list.append_child("file");
    add_text(node, "fi_id", std::to_string(v.id));
    add_text(node, "fi_pid", std::to_string(item->parent_id));
    add_text(node, "fi_name", v.name);
    add_text(node, "fi_type", "0");
    add_text(node, "fi_size", std::to_string(v.size));
    add_text(node, "fi_created", v.created);
    add_text(node, "fi_modified", v.modified);
    add_text(node, "fi_versionof", std::to_string(item->id));
  }
}

// getFileMetadataNames: file id ("0" or "" before a file is chosen: the organisation's names
// alone); organisation id ("0" or "" outside one).
void metadata_names(FunctionCall& call, Reply& reply) {
  auto org = parse_id(call.arg(1));
  if (!org) return (void)reply.answer("error", "Invalid organisation id.");
  if (call.arg(0) != "" && call.arg(0) != "0" && !find_item(call, reply, call.arg(0), Access::Read)) return;
  auto list = reply.answer().append_child("metanames");
  for (const auto& n : call.service.records().metadata.names(std::to_string(*org))) {
    auto node = list.append_child("metaname");
    add_text(node, "txn_id", n.id);
    add_text(node, "txn_title", n.title);
  }
}

// getFileMetadata: file id; "n"; "y". The values set on the file.
void file_metadata(FunctionCall& call, Reply& reply) {
  auto item = find_item(call, reply, call.arg(0), Access::Read);
  if (!item) return;
  auto list = reply.answer().append_child("metadata");
  for (const auto& [id, value] : call.service.records().metadata.values(item->id)) {
    auto node = list.append_child("meta");
    add_text(node, "txn_metaid", id);
    add_text(node, "txn_value", value);
  }
}

// getContactsList: one argument, unused. The user's contacts and categories.
void contacts_list(FunctionCall& call, Reply& reply) {
  auto list = reply.answer().append_child("contacts");
  for (const auto& c : call.service.records().contacts.of_user(call.user->id)) {
    auto node = list.append_child("contact");
    add_text(node, "fi_id", std::to_string(c.id));
    add_text(node, "fi_pid", std::to_string(c.category_id));
    add_text(node, "name", c.name);
    add_text(node, "email", c.email);
    add_text(node, "iscategory", c.is_category ? "1" : "0");
  }
}

}  // namespace

void add_record_functions(FunctionTable& table) {
  table.add({"getFileVersions", true, {}, {}, file_versions});
  table.add({"getFileMetadataNames", true, {}, {}, metadata_names});
  table.add({"getFileMetadata", true, {}, {}, file_metadata});
  table.add({"getContactsList", true, {}, {}, contacts_list});
}

}  // namespace testservice
