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
void add_move_functions(FunctionTable& table);     // doMoveFiles, doMoveFolders
void add_search_functions(FunctionTable& table);   // getFilesByQuickFilter
void add_online_editor_functions(FunctionTable& table);  // getFileTypeTools, getFileViewEditUrl
void add_item_functions(FunctionTable& table);     // doCreateNewFolder, doRename*, doDelete*, ...
void add_trash_functions(FunctionTable& table);    // getFolderContentsFromTrash, doRestoreFromTrash, ...
void add_lock_functions(FunctionTable& table);     // lockFile, unlockFile, getLockedFiles
void add_group_functions(FunctionTable& table);    // getGroupsList, doCreateGroup, doShare*WithGroup
void add_share_link_functions(FunctionTable& table);  // getFileURL, doSendEmail, /share/ pages, ...
void add_comment_functions(FunctionTable& table);  // getFileComments, addFileComment, ...
void add_record_functions(FunctionTable& table);   // getFileVersions, getFileMetadata*, getContactsList
void add_lookup_functions(FunctionTable& table);   // checkPathExists, doCheckEncryptionPhrase, favourites
void add_upload_functions(FunctionTable& table);   // doInitUpload, uploader, doCompleteUpload, ...

}  // namespace testservice
