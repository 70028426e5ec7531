/*
 * Maps each TAPIFunction value to the server method name that a call sends and to the status text
 * shown while it runs, by its position in one constant table. The lookups send any value outside
 * 0..ssLast to the final, empty row, so callers get empty views instead of reading past the table.
 * ExecuteFunction stores the name in FLastFunction and the text in FLastAction before it starts
 * the worker. Worker builds its RPC body or request URL from the same name. The rows are string
 * literals in static storage, so the returned string_views stay valid for the whole run.
 */
#include "client/tarvik_api_functions.h"

#include <iterator>

// The texts of rows that the suite's programs run are fixed: programs and users know
// them. The others are ours to word.
namespace {

// Row i belongs to the enum value at position i, so a new row must go exactly where its enum value
// sits: the count check below catches a missing row but not two rows swapped. Some values share a
// method name: ssGetFile and ssGetFileToStream both send GetFile, and ssSetFavorite and
// ssUnsetFavorite both send doFavouriteFile. The name alone therefore does not tell which value
// made a call. The row for ssLast is empty and is the answer for every value out of range.
constexpr TAPIFunctionInfo kRows[] = {
    {"getFilesList", "Retrieving files list"},       // ssGetFileList
    {"doRenameFile", "Renaming"},                    // ssRenameFile
    {"doDeleteFile", "Deleting"},                    // ssDeleteFile
    {"doMoveFiles", "Moving"},                       // ssMoveFiles
    {"doCopyFile", "Copying"},                       // ssCopyFiles
    {"doMoveFolders", "Moving"},                     // ssMoveFolders
    {"doCopyFolders", "Copying folders"},            // ssCopyFolders
    {"doCreateNewFolder", "Creating folder"},        // ssCreateNewFolder
    {"doRenameFolder", "Renaming folder"},           // ssRenameFolder
    {"doDeleteFolder", "Deleting folder"},           // ssDeleteFolder
    {"GetFile", "Downloading"},                      // ssGetFile
    {"GetFile", "Downloading"},                      // ssGetFileToStream
    {"doGetFileSize", "Retrieving file size"},       // ssGetFileSize
    {"doUploadFiles", "Uploading"},                  // ssUploadFileOld
    {"doSendEmail", "Sending links"},                // ssSendEmail
    {"getGroupsList", "Retrieving groups"},          // ssGetGroupList
    {"getAllShared", "Retrieving shared items"},     // ssGetAllShared
    {"doCreateGroup", "Creating group"},             // ssCreateGroup
    {"doRenameGroup", "Renaming group"},             // ssRenameGroup
    {"doDeleteGroup", "Deleting group"},             // ssDeleteGroup
    {"doInviteToGroup", "Inviting to group"},        // ssInviteToGroup
    {"doAcceptInvitation", "Accepting invitation"},  // ssAcceptInvitation
    {"doShareFileWithGroup", "Sharing file"},        // ssShareFile
    {"doShareFolderWithGroup", "Sharing folder"},    // ssShareFolder
    {"doDeleteShared", "Deleting share"},            // ssDeleteShare
    {"doUnsubscribeGroup", "Leaving group"},         // ssUnsubscribeGroup
    {"doRequestFile", "Requesting file"},            // ssRequestFile
    {"setProviderData", "Setting provider data"},    // ssSetProviderData
    {"doInitUpload", "Starting upload"},             // ssInitUpload
    {"getUploadStatus", "Retrieving upload status"}, // ssGetUploadStatus
    {"doCompleteUpload", "Completing upload"},       // ssCompleteUpload
    {"UploadFile", "Uploading"},                     // ssUploadFile
    {"UploadFile", " Uploading (M-Stream)"},         // ssUploadFileMStream
    {"getEmailAccounts", "Retrieving email accounts"}, // ssGetEmailAccounts
    {"doCreateEmailAccount", "Creating email account"}, // ssCreateEmailAccount
    {"doEditEmailAccount", "Changing email account"}, // ssEditEmailAccount
    {"doDeleteEmailAccount", "Deleting email account"}, // ssDeleteEmailAccount
    {"doBackupEmailBox", "Backing up mailbox"},      // ssBackupEmailAccount
    {"doBackupEmailBoxInBackground", "Backing up mailbox in background"}, // ssBackupEmailAccountInBackground
    {"getAmountOfEmails", "Retrieving amount of emails"}, // ssGetAmountOfEmails
    {"doBackupEmail", "Backing up email"},           // ssBackupEmail
    {"doZipBackupedEmailBox", "Compressing mailbox backup"}, // ssZipBackupedEmailBox
    {"getFilesFilter", "Retrieving files filter"},   // ssGetFilesFilter
    {"doSetFilesFilter", "Setting files filter"},    // ssSetFilesFilter
    {"doDeleteFilesFilter", "Deleting files filter"}, // ssDeleteFilesFilter
    {"getProviders", "Retrieving providers"},        // ssGetProviders
    {"doProviderSync", "Synchronizing provider"},    // ssProviderSync
    {"doProviderSyncInBackground", "Synchronizing provider in background"}, // ssProviderSyncInBackground
    {"doRemoveProvider", "Removing provider"},       // ssRemoveProvider
    {"getAddProviderMetaFields", "Retrieving provider fields"}, // ssGetAddProviderMetaFields
    {"doAddProvider", "Adding provider"},            // ssAddProvider
    {"doQuickAddProvider", "Adding provider"},       // ssQuickAddProvider
    {"doSetDefaultProvider", "Setting default provider"}, // ssSetDefaultProvider
    {"doSetMasterCopy", "Setting master copy"},      // ssSetMasterCopy
    {"getProviderBuckets", "Retrieving provider buckets"}, // ssGetProviderBuckets
    {"getBucketsByAccessData", "Retrieving provider buckets"}, // ssGetProviderBucketsbyAccessData
    {"doUpdateBucketsList", "Updating buckets list"}, // ssUpdateBucketsList
    {"doSetDefaultBucket", "Setting default bucket"}, // ssSetDefaultBucket
    {"doAddBucket", "Adding bucket"},                // ssAddBucket
    {"doChangeProviderPassword", "Changing provider password"}, // ssChangeProviderPassword
    {"doSendFileLinkToTwitter", "Sending link to Twitter"}, // ssSendFileLinkToTwitter
    {"getUserBackgroundTasks", "Retrieving background tasks"}, // ssBackgroundTasksGet
    {"deleteBackgroundTask", "Deleting background task"}, // ssBackgroundTaskDelete
    {"deleteAllBackgroundTasks", "Deleting all background tasks"}, // ssBackgroundTasksDeleteAll
    {"cancelBackgroundTask", "Cancelling background task"}, // ssBackgroundTaskCancel
    {"cancelAllBackgroundTasks", "Cancelling all background tasks"}, // ssBackgroundTasksCancelAll
    {"restartBackgroundTask", "Restarting background task"}, // ssBackgroundTaskRestart
    {"getImpExpProviders", "Retrieving import/export providers"}, // ssGetImpExpProviders
    {"doImpExpLogin", "Signing in to import/export provider"}, // ssImpExpLogin
    {"doExpChoseDest", "Choosing export destination"}, // ssExpChoseDest
    {"doExpChoseSource", "Choosing export source"},  // ssExpChoseSource
    {"doExportInBackground", "Exporting in background"}, // ssExportInBackground
    {"doImpChoseSource", "Choosing import source"},  // ssImpChoseSource
    {"doImpChoseDest", "Choosing import destination"}, // ssImpChoseDest
    {"doImportInBackground", "Importing in background"}, // ssImportInBackground
    {"getMyInfo", "Retrieving user info"},           // ssGetMyInfo
    {"doFavouriteFile", "Adding to favorites"},      // ssSetFavorite
    {"doFavouriteFile", "Removing from favorites"},  // ssUnsetFavorite
    {"getMyFavouriteFiles", "Retrieving favorites"}, // ssGetFavorites
    {"getAutoshareRules", "Retrieving auto-share rules"}, // ssAutoShareRulesGet
    {"doAddAutoShareRule", "Adding auto-share rule"}, // ssAutoShareRuleAdd
    {"doDeleteAutoShareRule", "Deleting auto-share rule"}, // ssAutoShareRuleDelete
    {"getOrganizationLogs", "Retrieving organization logs"}, // ssGetOrganizationLogs
    {"getOrganizationStaff", "Retrieving organization staff"}, // ssGetOrganizationStaff
    {"doCreateOrgMember", "Creating organization member"}, // ssCreateOrgMember
    {"getClipboardFiles", "Retrieving clipboard"},   // ssClipboardGet
    {"addFilesToClipboard", "Adding files to clipboard"}, // ssClipboardFile
    {"removeFilesFromClipboard", "Removing files from clipboard"}, // ssClipboardRemove
    {"doClearClipboard", "Clearing clipboard"},      // ssClipboardClear
    {"addFolderToClipboard", "Adding folder to clipboard"}, // ssClipboardFolder
    {"getInternalMessagesForUser", "Retrieving messages"}, // ssMessagesGet
    {"getSentInternalMessages", "Retrieving sent messages"}, // ssMessagesSentGet
    {"doSendInternalMessage", "Sending message"},    // ssMessageSend
    {"doSearchFiles", "Searching files"},            // ssSearchFiles
    {"doSearchPublicFiles", "Searching public files"}, // ssSearchPublicFiles
    {"getFileURL", "Retrieving share links"},        // ssGetFileURL
    {"getUploadStatusOnFail", "Retrieving upload failure status"}, // ssGetUploadStatusOnFail
    {"getImportContactsProviders", "Retrieving contact import providers"}, // ssGetImportContactsProviders
    {"getContactsForImport", "Retrieving contacts for import"}, // ssGetContactsForImport
    {"doImportContacts", "Importing contacts"},      // ssImportContacts
    {"parseContactFile", "Reading contact file"},    // ssParseContactFile
    {"getContactInfo", "Retrieving contact info"},   // ssGetContactInfo
    {"changeContactFile", "Changing contact file"},  // ssChangeContactFile
    {"getContactsList", "Retrieving contacts list"}, // ssGetContactsList
    {"doSuggestContacts", "Suggesting contacts"},    // ssSuggestContacts
    {"getStandartContactsFields", "Retrieving contact fields"}, // ssGetStandartContactsFields
    {"doAddContacts", "Adding contacts"},            // ssAddContacts
    {"doPublicFile", "Setting/unsetting file as public"}, // ssPublicFile
    {"getSharedByGroup", "Retrieving items shared by group"}, // ssGetSharedByGroup
    {"getSharedByUser", "Retrieving items shared by user"}, // ssGetSharedByUser
    {"getFileInfo", "Retrieving object's properties"}, // ssGetFileInfo
    {"getFileFullInfo", "Retrieving object's properties"}, // ssGetFileFullInfo
    {"getFilesInfo", "Retrieving objects' properties"}, // ssGetFilesInfo
    {"checkPathExists", "Checking"},                 // ssCheckPathExists
    {"doUploadFromWeb", "Uploading from web"},       // ssUploadFromWeb
    {"doModifyFile", "Modifying file"},              // ssModifyFile
    {"getFolderContentsFromTrash", "Retrieving Velmo Recycle Bin"}, // ssGetFolderContentsFromTrash
    {"doDeleteFromTrash", "Deleting from Velmo Recycle Bin"}, // ssTrashDelete
    {"doRestoreFromTrash", "Restoring from Velmo Recycle Bin"}, // ssTrashRestore
    {"getSpaceInfo", "Retrieving space info"},       // ssGetSpaceInfo
    {"getFilesByQuickFilter", "Retrieving files list by filter"}, // ssGetFilesByQuickFilter
    {"doFaxDocuments", "Faxing documents"},          // ssFaxFiles
    {"getFaxesList", "Retrieving faxes list"},       // ssGetFaxesList
    {"doAddToMyFaxes", "Removing fax"},              // ssFaxRemove
    {"lockFile", "Locking file"},                    // ssLockFile
    {"unlockFile", "Unlocking file"},                // ssUnlockFile
    {"getLockedFiles", "Retrieving locked files"},   // ssGetLockedFiles
    {"getFolderPermissions", "Retrieving folder permissions"}, // ssGetFolderPermissions
    {"setOrgFolderPermissions", "Setting folder permissions"}, // ssSetOrgFolderPermissions
    {"clearOrgFolderPermissions", "Clearing folder permissions"}, // ssClearOrgFolderPermissions
    {"getOrganizationFolders", "Retrieving organization folders"}, // ssGetOrganizationFolders
    {"getFolderContents", "Retrieving"},             // ssGetFolderContents
    {"getFileComments", "Retrieving comments"},      // ssGetFileComments
    {"addFileComment", "Adding comment"},            // ssAddFileComment
    {"updateFileComment", "Updating comment"},       // ssUpdateFileComment
    {"removeFileComment", "Deleting comment"},       // ssDeleteFileComment
    {"getExtraOptionsInfo", "Retrieving user options"}, // ssGetExtraOptionsInfo
    {"addFolderToSyncs", "Adding folder to synchronization"}, // ssAddFolderToSyncs
    {"removeFolderFromSync", "Removing folder from synchronization"}, // ssRemoveFolderFromSyncs
    {"getSyncFolders", "Retrieving synchronized folders"}, // ssGetSyncFolders
    {"getRequestTokenInit", "Retrieving request token"}, // ssGetRequestTokenInit
    {"getOAuthToken", "Retrieving authorization token"}, // ssGetOAuthToken
    {"getFileVersions", "Retrieving file versions"}, // ssGetFileVersions
    {"updateAccountOptions", "Updating account options"}, // ssUpdateAccountOptions
    {"UFD", "Uploading directly"},                   // ssUploadFileDirectly
    {"doCheckEncryptionPhrase", "Checking file key"}, // ssCheckEncryptionPhrase
    {"getFileMetadataNames", "Retrieving classification"}, // ssGetFileMetadataNames
    {"getFileMetadata", "Retrieving file metadata"}, // ssGetFileMetadata
    {"updateFileMetadata", "Updating file metadata"}, // ssUpdateFileMetadata
    {"getDocumentAnnotationsUrl", "Retrieving annotations address"}, // ssGetDocumentAnnotationsUrl
    {"getApplianceInfo", "Retrieving endpoint properties"}, // ssGetApplianceInfo
    {"getTempAuthToken", "Retrieving temporary token"}, // ssGetTempAuthToken
    {"getAuthTokenStatus", "Retrieving token status"}, // ssGetAuthTokenStatus
    {"getTokenByAuthToken", "Retrieving token"},     // ssGetTokenByAuthToken
    {"postToAuditLogs", "Writing audit log"},        // ssPostToAuditLogs
    {"getFileTypeTools", "Retrieving file tools"},   // ssGetFileTypeTools
    {"getFileViewEditUrl", "Retrieving file address"}, // ssGetFileViewEditUrl
    {"", ""},                                        // ssLast
};
// A missing or extra row would shift every later method name by one.
static_assert(std::size(kRows) == static_cast<std::size_t>(ssLast) + 1);

}  // namespace

// constinit: other units may read the table while their own statics are set up.
constinit const std::array<TAPIFunctionInfo, static_cast<std::size_t>(ssLast) + 1> APIFunctions =
    std::to_array(kRows);

// Returns a reference into APIFunctions, not a copy, so the reference and the texts it points to
// remain valid for the life of the program. Callers never get an error: an unknown value quietly
// yields the empty ssLast row.
const TAPIFunctionInfo& APIFunctionInfo(TAPIFunction Func) {
  // Converting to int first lets one pair of comparisons test both ends, including negative values
  // that can only come from a cast.
  const int index = static_cast<int>(Func);
  // Worked case: a value cast from 9999 gives index 9999, which is above ssLast, so the ssLast row
  // with an empty name and an empty status is returned. A value cast from -1 fails the first test
  // and lands on the same row.
  if (index < 0 || index > static_cast<int>(ssLast)) return APIFunctions[ssLast];
  // The index is now known to be in 0..ssLast, which the static_assert ties to the table's size,
  // so the access is in range.
  return APIFunctions[static_cast<std::size_t>(index)];
}

// Worker passes this name to BuildRpcBody or BuildFunctionURL. For ssGetFileSize it asks for the
// name of ssGetFile instead, so that HEAD request goes to GetFile and not to doGetFileSize. An
// out-of-range value yields an empty view.
std::string_view APIFunctionName(TAPIFunction Func) { return APIFunctionInfo(Func).MethodName; }

// ExecuteFunction keeps this text as FLastAction and hands it to DoStarted at the start of each
// attempt. An out-of-range value yields an empty view.
std::string_view APIFunctionStatus(TAPIFunction Func) { return APIFunctionInfo(Func).StatusText; }
