// Records that the service's XML answers are read into, and their readers.
//
// Server values stay the server's texts in these records (dates "yyyy-mm-dd hh:nn:ss" in
// UTC with ZeroServerDate for none, sizes as decimal byte counts, ids of any length), so
// nothing is lost between reading and use; callers convert a value where they use it.
// A missing element is never an error: the field keeps its empty or default value.
//
// Every reader takes a pugixml element and never throws. "Root" parameters are the
// answer's root element (document.document_element()), not the document itself.
// Records are plain values: an empty record is a value-initialised one ({}), in which
// every text is empty, every flag false and every kind its first member.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

// The date text by which the server says "no date".
inline constexpr std::string_view ZeroServerDate = "0000-00-00 00:00:00";

// Kind of a remote item (one byte, as it travels in the suite's messages).
enum TCloudItemType : std::uint8_t { fkFolder, fkFile, fkGroup, fkUser, fkSearch };

// Structure type of a folder; the server knows it as the letters "g", "e", "s", "c".
enum TStructType : std::uint8_t { stGeneral, stEmailBackup, stSync, stContact };

// The letter that the server expects for Type.
std::string_view StructTypeLetter(TStructType Type);
// "e", "s" and "c" give the last three types; any other text (also "g") stGeneral.
TStructType StructTypeFromText(std::string_view Text);
// The server's structure-type letter read back (exact comparison); StructTypeFromText.
inline TStructType StructTypeFromLetter(std::string_view Letter) { return StructTypeFromText(Letter); }

// Captions of the open/save dialog's fixed places; the first is the storage root.
extern const std::array<std::string_view, 10> SpecialFolderCaptions;
inline constexpr std::string_view RootCaption = "Cloud";

// The full record of one remote item.
struct TFileInfo {
  std::string Id;
  std::string PId;
  std::string Name;
  std::string FullName;        // full path; Name when the answer gave none
  std::string Size;            // bytes, decimal text
  std::string CreationTime;
  std::string LastAccessTime;
  std::string LastWriteTime;
  std::string Description;
  std::string Tags;
  std::string GroupId;
  std::string UserId;          // "0" when the answer gave none
  std::string SharedId;
  std::string OrgId;
  std::string VersionOf;       // empty when the item is no version of another
  TCloudItemType Kind = fkFolder;
  bool IsPublic = false;
  bool IsShared = false;       // no reader sets it
  bool IsFolder = false;       // "fi_type" is exactly "1"; "2" is a folder kind but not this
  bool Loaded = false;         // no reader sets it
  TStructType StructType = stGeneral;
  bool IsEncrypted = false;
  bool IsReadOnly = false;
  bool IsLocked = false;
  bool IsFavorite = false;
  std::string Sharer;
  std::string UserGroupName;   // set only for the user entries of a group listing
  std::string LockedUserId;    // "0" for none
  std::string LockedUserName;
  std::string LockedDate;
};

// The record of one item in a listing. One layout serves every program: the drive and
// upload programs need CreationTime and LastAccessTime, and the other programs simply
// ignore them. Reading them costs nothing and changes no other field, because the
// creation date is read in every program anyway (it fills a zero LastWriteTime).
struct TItemInfo {
  std::string Id;
  std::string Name;
  std::string FullName;
  std::string LastWriteTime;
  std::string Size;
  TCloudItemType Kind = fkFolder;
  bool IsEncrypted = false;
  bool IsLocked = false;
  std::string CreationTime;
  std::string LastAccessTime;
  bool IsReadOnly = false;
};

struct TIntegrations {
  bool FullText = false;
};

// The recipient-information fields that a share link may ask for.
enum TShareInfoField : std::uint8_t { sifName, sifEmail, sifReason };
using TShareInfoFields = std::bitset<3>;  // indexed by TShareInfoField

// The signed-in user (the process keeps one, filled through ReadUserInfo).
struct TUserInfo {
  std::string Id;
  std::string Name;
  std::string UserName;
  std::string OrgId;
  bool IsOrgMember = false;
  bool IsOrgAdmin = false;
  bool RecycleBin = false;
  bool HasVelmoDAV = false;
  bool FaxEnabled = false;
  bool CanCreateOrgFolder = false;
  bool CanDeleteOrgFolder = false;
  bool CanLockFiles = false;
  bool LinkSharingRequiresPassword = false;
  bool LinkSharingShortRequiresPassword = false;
  std::string LinkSharingExpireTime;
  std::int32_t LinkSharingDownloadLimit = 0;
  TShareInfoFields LinkSharingInfoFields;
  TIntegrations Integrations;
};

struct TFileComment {
  std::string Id;
  std::string FileId;
  std::string Comment;
  std::string Date;
  std::string UserId;
  std::string UserName;
  std::string UserLogin;
  std::string UserEmail;
  bool CanEdit = false;
};

// A contact; the answer fills Id, GroupId, Name, Email and IsGroup only.
struct TContact {
  std::string Id;
  std::string GroupId;
  std::string EntryId;
  std::string ParentEntryId;
  std::string Name;
  std::string Email;
  std::string BusinessAddress;
  std::string BusinessTelephoneNumber;
  bool IsGroup = false;
};

struct TShareLink {
  std::string FileName;
  std::string FileLink;
};

// An online tool that can open a file.
struct TOnlineEditor {
  std::string Name;
  std::string Kind;
  std::string Title;
};

// A server background task. Declared for the background-task functions; no program runs
// them, so no answer layout is known and there is no reader.
struct TBackgroundTask {
  std::string Id;
  std::string UserId;
  std::string TaskType;
  std::string StatusText;
  std::string StatusData;
  std::string MessageText;
  std::string Procent;
  std::string DateAdded;
  std::string StatusType;
  std::string DateCompleted;
  std::string TaskTypeText;
  std::string StatusTextEx;
  std::string Settings;
  bool Completed = false;
};

// --- Readers of one element -------------------------------------------------------------

// Empties Info; for a null Node returns false. Otherwise sets Kind fkFile and UserId "0",
// applies the child elements of Node in document order (a later element replaces what
// an earlier one set), applies the closing rules (empty FullName takes Name; Size "1"
// of a ".docx"/".pptx" name becomes "0") and returns true. SignedInUserId is the signed-in
// user's id (UserInfo.Id): an item locked by anyone else reads as read-only.
bool ReadFileInfo(pugi::xml_node Node, TFileInfo& Info, std::string_view SignedInUserId);

// The same for the listing record. Lock elements set IsLocked only; "fi_access" "1"
// makes it read-only; "fi_created" and "fi_lastaccessed" are stored.
bool ReadItemInfo(pugi::xml_node Node, TItemInfo& Info);

// The same for a comment ("fc_id", "fi_id", "comment", "commentedat"/"commentdate",
// "us_id", "us_name", "us_login", "us_email", "canedit" = "y").
bool ReadFileComment(pugi::xml_node Node, TFileComment& Comment);

// The same for a contact ("fi_id", "fi_pid", "name", "email", "iscategory" = "1").
bool ReadContact(pugi::xml_node Node, TContact& Contact);

// The same for one child of "services" ("name", "type", "title").
bool ReadOnlineEditor(pugi::xml_node Node, TOnlineEditor& Editor);

// The same for a "group" element: Kind fkGroup, "gr_id" to Id, "gr_title" to Name.
bool ReadGroupInfo(pugi::xml_node Node, TItemInfo& Info);

// --- Readers of a whole answer ----------------------------------------------------------

// "total" of a listing answer as a 64-bit number; 0 when absent or not a number.
std::int64_t ReadTotalCount(pugi::xml_node Root);

// A file-information answer: "file" read into Info by ReadFileInfo (its presence is the
// result), then, whether or not "file" came, "filepath" replaces FullName, "lockedtime"
// LockedDate, "lockedusername" LockedUserName, and "lockeduser" replaces LockedUserId,
// sets IsLocked and, when held by another user than SignedInUserId, IsReadOnly.
bool ReadFileInfoAnswer(pugi::xml_node Root, TFileInfo& Info, std::string_view SignedInUserId);
// The item form: "file" by ReadItemInfo, then "filepath" and "lockeduser" (IsLocked, and
// IsReadOnly when held by another user); the item form keeps no lock holder or time.
bool ReadItemInfoAnswer(pugi::xml_node Root, TItemInfo& Info, std::string_view SignedInUserId);

// A groups answer: appends, for each child of "grouplist", the group (Kind fkGroup) and
// after it its members from "gr_users" (Kind fkUser, PId and GroupId the group's Id,
// UserGroupName the group's Name). The caller clears the list first when it wants to.
void ReadGroupList(pugi::xml_node Root, std::vector<TFileInfo>& GroupList);

// A share-links answer: appends the root's "fi_url" link (named by the root's "fi_name")
// when there is one, then one link per child of "urls" from its "fi_name" and "fi_url".
void ReadShareLinks(pugi::xml_node Root, std::vector<TShareLink>& Links);

// Before a user-information call: resets the fields that a new answer must set afresh
// (Id "0", Name "Unknown", the organisation, recycle-bin, WebDAV, folder-creation and
// link-sharing values, full-text search). The other fields keep their values.
void ResetUserInfo(TUserInfo& Info);
// After a successful user-information call: reads "userinfo" with its "us_options" and
// then "orgoptions" (which override the sharing options), and the root's "permissions"
// and "integrations". AutoLoginCode takes "us_autologincode" and is untouched without it.
void ReadUserInfo(pugi::xml_node Root, TUserInfo& Info, std::string& AutoLoginCode);
