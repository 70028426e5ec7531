// The server functions that the client can run, and their constant table.
//
// TAPIFunction numbers every server function in the order the service client has always
// used; the ordinal is what callers pass to the call machinery and what the table is
// indexed by. Several members deliberately share one method name (ssGetFile and
// ssGetFileToStream, ssUploadFile and ssUploadFileMStream, ssSetFavorite and
// ssUnsetFavorite): they differ in how the client runs them, not on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

enum TAPIFunction : int {
  ssGetFileList,                       // 0
  ssRenameFile,                        // 1
  ssDeleteFile,                        // 2
  ssMoveFiles,                         // 3
  ssCopyFiles,                         // 4
  ssMoveFolders,                       // 5
  ssCopyFolders,                       // 6
  ssCreateNewFolder,                   // 7
  ssRenameFolder,                      // 8
  ssDeleteFolder,                      // 9
  ssGetFile,                           // 10
  ssGetFileToStream,                   // 11
  ssGetFileSize,                       // 12
  ssUploadFileOld,                     // 13
  ssSendEmail,                         // 14
  ssGetGroupList,                      // 15
  ssGetAllShared,                      // 16
  ssCreateGroup,                       // 17
  ssRenameGroup,                       // 18
  ssDeleteGroup,                       // 19
  ssInviteToGroup,                     // 20
  ssAcceptInvitation,                  // 21
  ssShareFile,                         // 22
  ssShareFolder,                       // 23
  ssDeleteShare,                       // 24
  ssUnsubscribeGroup,                  // 25
  ssRequestFile,                       // 26
  ssSetProviderData,                   // 27
  ssInitUpload,                        // 28
  ssGetUploadStatus,                   // 29
  ssCompleteUpload,                    // 30
  ssUploadFile,                        // 31
  ssUploadFileMStream,                 // 32
  ssGetEmailAccounts,                  // 33
  ssCreateEmailAccount,                // 34
  ssEditEmailAccount,                  // 35
  ssDeleteEmailAccount,                // 36
  ssBackupEmailAccount,                // 37
  ssBackupEmailAccountInBackground,    // 38
  ssGetAmountOfEmails,                 // 39
  ssBackupEmail,                       // 40
  ssZipBackupedEmailBox,               // 41
  ssGetFilesFilter,                    // 42
  ssSetFilesFilter,                    // 43
  ssDeleteFilesFilter,                 // 44
  ssGetProviders,                      // 45
  ssProviderSync,                      // 46
  ssProviderSyncInBackground,          // 47
  ssRemoveProvider,                    // 48
  ssGetAddProviderMetaFields,          // 49
  ssAddProvider,                       // 50
  ssQuickAddProvider,                  // 51
  ssSetDefaultProvider,                // 52
  ssSetMasterCopy,                     // 53
  ssGetProviderBuckets,                // 54
  ssGetProviderBucketsbyAccessData,    // 55
  ssUpdateBucketsList,                 // 56
  ssSetDefaultBucket,                  // 57
  ssAddBucket,                         // 58
  ssChangeProviderPassword,            // 59
  ssSendFileLinkToTwitter,             // 60
  ssBackgroundTasksGet,                // 61
  ssBackgroundTaskDelete,              // 62
  ssBackgroundTasksDeleteAll,          // 63
  ssBackgroundTaskCancel,              // 64
  ssBackgroundTasksCancelAll,          // 65
  ssBackgroundTaskRestart,             // 66
  ssGetImpExpProviders,                // 67
  ssImpExpLogin,                       // 68
  ssExpChoseDest,                      // 69
  ssExpChoseSource,                    // 70
  ssExportInBackground,                // 71
  ssImpChoseSource,                    // 72
  ssImpChoseDest,                      // 73
  ssImportInBackground,                // 74
  ssGetMyInfo,                         // 75
  ssSetFavorite,                       // 76
  ssUnsetFavorite,                     // 77
  ssGetFavorites,                      // 78
  ssAutoShareRulesGet,                 // 79
  ssAutoShareRuleAdd,                  // 80
  ssAutoShareRuleDelete,               // 81
  ssGetOrganizationLogs,               // 82
  ssGetOrganizationStaff,              // 83
  ssCreateOrgMember,                   // 84
  ssClipboardGet,                      // 85
  ssClipboardFile,                     // 86
  ssClipboardRemove,                   // 87
  ssClipboardClear,                    // 88
  ssClipboardFolder,                   // 89
  ssMessagesGet,                       // 90
  ssMessagesSentGet,                   // 91
  ssMessageSend,                       // 92
  ssSearchFiles,                       // 93
  ssSearchPublicFiles,                 // 94
  ssGetFileURL,                        // 95
  ssGetUploadStatusOnFail,             // 96
  ssGetImportContactsProviders,        // 97
  ssGetContactsForImport,              // 98
  ssImportContacts,                    // 99
  ssParseContactFile,                  // 100
  ssGetContactInfo,                    // 101
  ssChangeContactFile,                 // 102
  ssGetContactsList,                   // 103
  ssSuggestContacts,                   // 104
  ssGetStandartContactsFields,         // 105
  ssAddContacts,                       // 106
  ssPublicFile,                        // 107
  ssGetSharedByGroup,                  // 108
  ssGetSharedByUser,                   // 109
  ssGetFileInfo,                       // 110
  ssGetFileFullInfo,                   // 111
  ssGetFilesInfo,                      // 112
  ssCheckPathExists,                   // 113
  ssUploadFromWeb,                     // 114
  ssModifyFile,                        // 115
  ssGetFolderContentsFromTrash,        // 116
  ssTrashDelete,                       // 117
  ssTrashRestore,                      // 118
  ssGetSpaceInfo,                      // 119
  ssGetFilesByQuickFilter,             // 120
  ssFaxFiles,                          // 121
  ssGetFaxesList,                      // 122
  ssFaxRemove,                         // 123
  ssLockFile,                          // 124
  ssUnlockFile,                        // 125
  ssGetLockedFiles,                    // 126
  ssGetFolderPermissions,              // 127
  ssSetOrgFolderPermissions,           // 128
  ssClearOrgFolderPermissions,         // 129
  ssGetOrganizationFolders,            // 130
  ssGetFolderContents,                 // 131
  ssGetFileComments,                   // 132
  ssAddFileComment,                    // 133
  ssUpdateFileComment,                 // 134
  ssDeleteFileComment,                 // 135
  ssGetExtraOptionsInfo,               // 136
  ssAddFolderToSyncs,                  // 137
  ssRemoveFolderFromSyncs,             // 138
  ssGetSyncFolders,                    // 139
  ssGetRequestTokenInit,               // 140
  ssGetOAuthToken,                     // 141
  ssGetFileVersions,                   // 142
  ssUpdateAccountOptions,              // 143
  ssUploadFileDirectly,                // 144
  ssCheckEncryptionPhrase,             // 145
  ssGetFileMetadataNames,              // 146
  ssGetFileMetadata,                   // 147
  ssUpdateFileMetadata,                // 148
  ssGetDocumentAnnotationsUrl,         // 149
  ssGetApplianceInfo,                  // 150
  ssGetTempAuthToken,                  // 151
  ssGetAuthTokenStatus,                // 152
  ssGetTokenByAuthToken,               // 153
  ssPostToAuditLogs,                   // 154
  ssGetFileTypeTools,                  // 155
  ssGetFileViewEditUrl,                // 156
  ssLast                               // 157: closes the list; its table row is empty
};

// One row of the table: the method name that goes into the request path or the RPC
// "function" field, and the status text shown while the function runs.
struct TAPIFunctionInfo {
  std::string_view MethodName;
  std::string_view StatusText;
};

// The table, indexed by TAPIFunction; ssLast has a row of two empty texts.
extern const std::array<TAPIFunctionInfo, static_cast<std::size_t>(ssLast) + 1> APIFunctions;

// The row of Func. A value outside 0..ssLast gives the empty row of ssLast, so a corrupt
// ordinal can never read outside the table.
const TAPIFunctionInfo& APIFunctionInfo(TAPIFunction Func);
// Shorthands for the two columns of APIFunctionInfo(Func).
std::string_view APIFunctionName(TAPIFunction Func);
std::string_view APIFunctionStatus(TAPIFunction Func);
