/*
 * Registers every function set into one table. Because add replaces a function of the same name, a
 * set later in this order would override an earlier set's function of that name.
 */
#include "testservice/functions/function_sets.h"

namespace testservice {

void add_core_functions(FunctionTable& table) {
  add_sign_in_functions(table);
  add_user_functions(table);
  add_folder_functions(table);
  add_file_functions(table);
  add_move_functions(table);
  add_search_functions(table);
  add_online_editor_functions(table);
  add_item_functions(table);
  add_trash_functions(table);
  add_lock_functions(table);
  add_group_functions(table);
  add_share_link_functions(table);
  add_comment_functions(table);
  add_record_functions(table);
  add_lookup_functions(table);
  add_upload_functions(table);
}

}  // namespace testservice
