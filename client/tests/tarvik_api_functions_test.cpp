/*
 * Checks the table that gives each TAPIFunction member its server method name and the status text
 * shown while it runs, together with the two lookup functions APIFunctionName and
 * APIFunctionStatus. The tests tie the table's length to the enum, so that ssLast indexes an empty
 * closing row. They pin the ordinals where a shifted row would first show, limit shared wire names
 * to three known pairs, compare fifty status texts and check that ordinals outside the table fall
 * back to the empty row.
 */
#include "client/tarvik_api_functions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(APIFunctions, TableHasOneRowPerMemberAndAnEmptyClosingRow) {
  // The static_assert fails the build as soon as a member is added to or removed from the enum, so
  // this count and the size below must be changed together with the table.
  static_assert(ssLast == 157);
  // 158 rows are the 157 members at ordinals 0 to 156 plus the closing row at index 157.
  EXPECT_EQ(APIFunctions.size(), 158u);
  // ssLast is itself a valid index; it reaches the closing row, whose name and status are both
  // empty strings.
  EXPECT_EQ(APIFunctionName(ssLast), "");
  EXPECT_EQ(APIFunctionStatus(ssLast), "");
  // Every real member has a wire name and a text to show while it runs.
  for (int i = 0; i < ssLast; ++i) {
    // The trace puts the ordinal into any failure message, so a blank row can be found in the
    // table.
    SCOPED_TRACE(i);
    EXPECT_FALSE(APIFunctions[i].MethodName.empty());
    EXPECT_FALSE(APIFunctions[i].StatusText.empty());
  }
}

// Positions where a shifted row would show: the start, the pairs that share a method
// name, the direct upload and the end of the list.
TEST(APIFunctions, MethodNamesSitAtTheirOrdinals) {
  // Each case is checked three ways: the enum's integer value, the lookup by member, and direct
  // indexing by ordinal. The last one catches a row that sits out of place even when the enum and
  // the lookup agree.
  const struct {
    int Ordinal;
    TAPIFunction Member;
    const char* Name;
  } cases[] = {
      {0, ssGetFileList, "getFilesList"},
      {10, ssGetFile, "GetFile"},
      {11, ssGetFileToStream, "GetFile"},
      {31, ssUploadFile, "UploadFile"},
      {32, ssUploadFileMStream, "UploadFile"},
      {55, ssGetProviderBucketsbyAccessData, "getBucketsByAccessData"},
      {76, ssSetFavorite, "doFavouriteFile"},
      {77, ssUnsetFavorite, "doFavouriteFile"},
      {105, ssGetStandartContactsFields, "getStandartContactsFields"},
      {138, ssRemoveFolderFromSyncs, "removeFolderFromSync"},
      {144, ssUploadFileDirectly, "UFD"},
      {150, ssGetApplianceInfo, "getApplianceInfo"},
      {151, ssGetTempAuthToken, "getTempAuthToken"},
      {152, ssGetAuthTokenStatus, "getAuthTokenStatus"},
      {153, ssGetTokenByAuthToken, "getTokenByAuthToken"},
      {154, ssPostToAuditLogs, "postToAuditLogs"},
      {155, ssGetFileTypeTools, "getFileTypeTools"},
      {156, ssGetFileViewEditUrl, "getFileViewEditUrl"},
      {157, ssLast, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(static_cast<int>(c.Member), c.Ordinal);
    EXPECT_EQ(APIFunctionName(c.Member), c.Name);
    EXPECT_EQ(APIFunctions[c.Ordinal].MethodName, c.Name);
  }
}

// Only the three documented pairs share a wire name; any other duplicate is a typo.
TEST(APIFunctions, OnlyTheKnownPairsShareAMethodName) {
  // insert returns false for a name already seen, so only the later row of each pair lands in
  // repeats, never the first.
  std::set<std::string> seen;
  std::set<int> repeats;
  for (int i = 0; i < ssLast; ++i)
    if (!seen.insert(std::string(APIFunctions[i].MethodName)).second) repeats.insert(i);
  // The set holds the second member of each pair, for example ssGetFileToStream after ssGetFile at
  // 10 and 11. Any other repeated name adds an ordinal and fails the comparison.
  EXPECT_EQ(repeats, (std::set<int>{ssGetFileToStream, ssUploadFileMStream, ssUnsetFavorite}));
}

// Status texts are compared exactly, so the leading space in the M-Stream upload text is part of
// the expected value.
TEST(APIFunctions, StatusTextsOfTheFunctionsProgramsRun) {
  const struct {
    TAPIFunction Member;
    const char* Status;
  } cases[] = {
      {ssRenameFile, "Renaming"},
      {ssDeleteFile, "Deleting"},
      {ssMoveFiles, "Moving"},
      {ssMoveFolders, "Moving"},
      {ssCreateNewFolder, "Creating folder"},
      {ssRenameFolder, "Renaming folder"},
      {ssDeleteFolder, "Deleting folder"},
      {ssGetFile, "Downloading"},
      {ssGetFileToStream, "Downloading"},
      {ssSendEmail, "Sending links"},
      {ssGetGroupList, "Retrieving groups"},
      {ssCreateGroup, "Creating group"},
      {ssShareFile, "Sharing file"},
      {ssShareFolder, "Sharing folder"},
      {ssInitUpload, "Starting upload"},
      {ssCompleteUpload, "Completing upload"},
      {ssUploadFile, "Uploading"},
      {ssUploadFileMStream, " Uploading (M-Stream)"},
      {ssSendFileLinkToTwitter, "Sending link to Twitter"},
      {ssGetMyInfo, "Retrieving user info"},
      {ssGetFileURL, "Retrieving share links"},
      {ssGetUploadStatusOnFail, "Retrieving upload failure status"},
      {ssGetContactsList, "Retrieving contacts list"},
      {ssPublicFile, "Setting/unsetting file as public"},
      {ssGetFileInfo, "Retrieving object's properties"},
      {ssGetFileFullInfo, "Retrieving object's properties"},
      {ssCheckPathExists, "Checking"},
      {ssGetFolderContentsFromTrash, "Retrieving Velmo Recycle Bin"},
      {ssGetFilesByQuickFilter, "Retrieving files list by filter"},
      {ssFaxFiles, "Faxing documents"},
      {ssLockFile, "Locking file"},
      {ssUnlockFile, "Unlocking file"},
      {ssGetFolderContents, "Retrieving"},
      {ssGetFileComments, "Retrieving comments"},
      {ssAddFileComment, "Adding comment"},
      {ssUpdateFileComment, "Updating comment"},
      {ssDeleteFileComment, "Deleting comment"},
      {ssGetExtraOptionsInfo, "Retrieving user options"},
      {ssGetFileVersions, "Retrieving file versions"},
      {ssUploadFileDirectly, "Uploading directly"},
      {ssCheckEncryptionPhrase, "Checking file key"},
      {ssGetFileMetadataNames, "Retrieving classification"},
      {ssGetFileMetadata, "Retrieving file metadata"},
      {ssGetDocumentAnnotationsUrl, "Retrieving annotations address"},
      {ssGetApplianceInfo, "Retrieving endpoint properties"},
      {ssGetTempAuthToken, "Retrieving temporary token"},
      {ssGetAuthTokenStatus, "Retrieving token status"},
      {ssGetTokenByAuthToken, "Retrieving token"},
      {ssGetFileTypeTools, "Retrieving file tools"},
      {ssGetFileViewEditUrl, "Retrieving file address"},
  };
  // The count guards the case table itself, so a row dropped or added while editing the list shows
  // as a failure.
  EXPECT_EQ(std::size(cases), 50u);
  for (const auto& c : cases) {
    // The trace uses the ordinal rather than the text, because several members share a status such
    // as "Moving" or "Downloading".
    SCOPED_TRACE(static_cast<int>(c.Member));
    EXPECT_EQ(APIFunctionStatus(c.Member), c.Status);
  }
}

TEST(APIFunctions, OrdinalOutsideTheTableGivesTheEmptyRow) {
  // -1 lies below the table, 158 is one past the closing row and 100000 is far beyond it. Each
  // must give the same empty strings as ssLast.
  for (int bad : {-1, 158, 100000}) {
    const auto func = static_cast<TAPIFunction>(bad);
    EXPECT_EQ(APIFunctionName(func), "");
    EXPECT_EQ(APIFunctionStatus(func), "");
  }
}
