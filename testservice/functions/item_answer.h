// Writing an item as the answers carry it, shared by every function that lists or
// describes items.
#pragma once

#include "testservice/file_store.h"

#include <pugixml.hpp>

#include <string>
#include <vector>

namespace testservice {

class TestService;

// The element names an item can carry, in answer order.
const std::vector<std::string>& all_item_fields();

// Reads a field list argument such as "filelist|fi_id|fi_name|...": the first word is
// the list element's name, the rest the fields. Empty result when text is no such list.
struct FieldList {
  std::string list_name;
  std::vector<std::string> fields;
};
FieldList parse_field_list(const std::string& text);

// Appends the item's fields (all_item_fields() when fields is empty) as child
// elements of node. viewer_id is the signed-in user (for fi_access).
void write_item(TestService& service, pugi::xml_node node, const Item& item,
                const std::vector<std::string>& fields, const std::string& viewer_id);

// "/Folder/Sub/name" from the owner's root; the name alone for a root item.
std::string item_path(FileStore& files, const Item& item);

// Folder or file id argument as a number: "" and "0" are the root (0); nullopt when the
// text is not a non-negative decimal number.
std::optional<int64_t> parse_id(const std::string& text);

}  // namespace testservice
