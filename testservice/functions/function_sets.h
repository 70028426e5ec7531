// The sets of server functions the service answers. Each set lives in its own file and
// adds its handlers to the table; add_core_functions lists them all, one line a set.
// A new set: write functions/<name>_functions.cpp with add_<name>_functions, declare it
// here and add its line to function_sets.cpp.
#pragma once

#include "testservice/function_table.h"

namespace testservice {

void add_core_functions(FunctionTable& table);

void add_sign_in_functions(FunctionTable& table);  // getToken, getTokenByAuthToken, ...
void add_user_functions(FunctionTable& table);     // getMyInfo
void add_folder_functions(FunctionTable& table);   // getFolderContents
void add_file_functions(FunctionTable& table);     // getFileInfo, getFileFullInfo, GetFile
void add_upload_functions(FunctionTable& table);   // doInitUpload, uploader, doCompleteUpload, ...

}  // namespace testservice
