#include "testservice/functions/function_sets.h"

namespace testservice {

void add_core_functions(FunctionTable& table) {
  add_sign_in_functions(table);
  add_user_functions(table);
  add_folder_functions(table);
  add_file_functions(table);
  add_upload_functions(table);
}

}  // namespace testservice
