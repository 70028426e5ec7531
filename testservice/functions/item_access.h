// Who may see and change an item, and the look-ups every item function starts with.
//
// The owner reads and changes their items; a share reaches the users of its group (or
// its one user) for reading, or for changing when it is writable. Items in the trash are
// reached only through the trash functions. A lock held by another user blocks every
// change of the locked file.
#pragma once

#include "testservice/file_store.h"
#include "testservice/function_table.h"
#include "testservice/functions/item_answer.h"
#include "testservice/records/version_store.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testservice {

enum class Access { None, Read, Write };

Access item_access(TestService& service, const std::string& user_id, const Item& item);

// The item named by id_text when the signed-in user has at least the asked access and it
// is not in the trash. Otherwise answers an API error ("File not found." for ids that are
// not numbers, unknown or hidden; "Access denied." for read-only ones) and gives nullopt.
std::optional<Item> find_item(FunctionCall& call, Reply& reply, const std::string& id_text,
                              Access need, const char* what = "File");

// The earlier version named by id_text when its file is live and the signed-in user has at
// least the asked access to that file; nullopt otherwise (nothing is answered).
std::optional<Version> find_version(FunctionCall& call, const std::string& id_text, Access need);

// True (after answering the error) when another user holds a lock on the item.
bool locked_by_other(FunctionCall& call, Reply& reply, const Item& item);

// A name the service accepts for an item: not empty, not "." or "..", no "/" or "\", no
// control characters.
bool valid_item_name(const std::string& name);

// A folder id argument: the root (0) or a live folder the user may change. Answers the
// error itself when it is neither.
std::optional<int64_t> find_target_folder(FunctionCall& call, Reply& reply,
                                          const std::string& id_text);

// "12,13" or "12,13," (a list of ids, each may end in a comma) as numbers; nullopt when any
// is not a positive decimal number.
std::optional<std::vector<int64_t>> parse_id_list(const std::string& text);

// The field list among the arguments ("filelist|fi_id|..."), or the default list name
// with no fields.
FieldList find_field_list(const FunctionCall& call);

// The first three arguments of a folder listing: folder id, first index and page size
// ("" is 0; no page size means everything from first on). nullopt, after answering the
// error, when one is not a number.
struct FolderPage {
  int64_t folder = 0;
  int64_t first = 0;
  int64_t size = 0;
  bool whole = false;  // no page size given
};
std::optional<FolderPage> parse_folder_page(FunctionCall& call, Reply& reply);

// The indexes [begin, end) of a list of total items that a page shows: from first on,
// size items or, when whole, all the rest.
std::pair<size_t, size_t> page_range(int64_t first, int64_t size, bool whole, size_t total);

// Answers "total" and the list element with the page [first, first + page) of items, as
// every listing does. page_text "" means all.
void answer_item_page(FunctionCall& call, Reply& reply, const std::vector<Item>& items,
                      const std::string& first_text, const std::string& page_text);

}  // namespace testservice

namespace testservice {

// The value of one of the user's options ("workwithtrash", ...), or "".
std::string user_option(const UserRecord& user, const std::string& name);
// The name shown for a user: the display name, else the login.
std::string shown_name(const UserRecord& user);
// Answers the error and gives false unless text is one of the allowed values.
bool one_of(Reply& reply, const std::string& text, std::initializer_list<const char*> allowed,
            const char* what);

}  // namespace testservice
