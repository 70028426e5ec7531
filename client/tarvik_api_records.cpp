/*
 * Turns elements of the server's XML answers into the client's records: files, items, comments,
 * contacts, online editors, groups with their members, share links and the signed-in user's
 * account. Each reader walks the element children of one node and matches exact, case-sensitive
 * names; unknown elements and text nodes are skipped, and for most fields a later duplicate
 * overwrites an earlier one. The two item readers share ApplyTimeElement and ApplyClosingRules,
 * and the two Answer readers lay root-level path and lock elements over the "file" element.
 * ResetUserInfo sets defaults in part of TUserInfo, and ReadUserInfo overlays what an answer
 * carries.
 */
#include "client/tarvik_api_records.h"

#include <charconv>
#include <cstring>

namespace {

using std::string_view;

// Exact, case-sensitive comparison of the element's name.
bool Is(const pugi::xml_node& Element, const char* Name) {
  return std::strcmp(Element.name(), Name) == 0;
}

std::string Text(const pugi::xml_node& Element) { return Element.text().get(); }

// The text of Parent's first child element Name; empty when there is none.
std::string ChildText(const pugi::xml_node& Parent, const char* Name) {
  return Parent.child(Name).text().get();
}

bool IsZeroDate(string_view Value) { return Value == ZeroServerDate; }

// Whitespace as the server's padding: every control character and the space.
string_view Trim(string_view Value) {
  while (!Value.empty() && static_cast<unsigned char>(Value.front()) <= ' ') Value.remove_prefix(1);
  while (!Value.empty() && static_cast<unsigned char>(Value.back()) <= ' ') Value.remove_suffix(1);
  return Value;
}

// A whole text as a signed number of type T; Fallback for anything else, including
// values that do not fit (a "shareddownloadlimit" beyond 32 bits is no limit we can keep).
template <typename T>
T ParseNumber(string_view Value, T Fallback) {
  // Nothing is trimmed here: "42 " gives Fallback because parsing stops before the space, while
  // "+42" gives 42 and "-5" gives -5. For int32, "3000000000" is out of range and gives Fallback.
  T result{};
  const char* first = Value.data();
  const char* last = Value.data() + Value.size();
  if (first != last && *first == '+') ++first;  // from_chars takes no plus sign
  const auto [end, error] = std::from_chars(first, last, result);
  // The first == last test also rejects an empty text and a lone "+".
  if (error != std::errc() || end != last || first == last) return Fallback;
  return result;
}

// Only the tail of Value is lowered, and only A to Z, so Suffix must be given in lower case:
// "Deck.PPTX" matches ".pptx".
bool EndsWithNoCase(string_view Value, string_view Suffix) {
  if (Value.size() < Suffix.size()) return false;
  const string_view tail = Value.substr(Value.size() - Suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != Suffix[i]) return false;
  }
  return true;
}

// The three time elements, shared by both item records. Returns false for other names.
// "fi_modified" never overrides a real date read earlier, and a zero modification date
// falls back to the creation date; a real "fi_localtime" always wins.
template <typename Record>
bool ApplyTimeElement(const pugi::xml_node& Element, Record& Info) {
  // The fallbacks use what earlier elements left, so order matters. fi_created "C" followed by a
  // zero fi_modified gives LastWriteTime "C". The same pair in reverse order leaves it empty, and
  // a later real fi_modified can still fill it.
  if (Is(Element, "fi_created")) {
    Info.CreationTime = Text(Element);
  } else if (Is(Element, "fi_modified")) {
    // Writes only while LastWriteTime is empty or zero, so the first real modification date stays.
    // fi_localtime is not under this guard.
    if (Info.LastWriteTime.empty() || IsZeroDate(Info.LastWriteTime)) {
      Info.LastWriteTime = Text(Element);
      if (IsZeroDate(Info.LastWriteTime)) Info.LastWriteTime = Info.CreationTime;
    }
  } else if (Is(Element, "fi_localtime")) {
    std::string value = Text(Element);
    if (!IsZeroDate(value)) Info.LastWriteTime = std::move(value);
  } else if (Is(Element, "fi_lastaccessed")) {
    // A zero access date copies LastWriteTime as read so far, so its result depends on the time
    // elements that came before it.
    Info.LastAccessTime = Text(Element);
    if (IsZeroDate(Info.LastAccessTime)) Info.LastAccessTime = Info.LastWriteTime;
  } else {
    return false;
  }
  return true;
}

template <typename Record>
void ApplyClosingRules(Record& Info) {
  // FullName falls back to Name when no fi_path, link or path element supplied one.
  if (Info.FullName.empty()) Info.FullName = Info.Name;
  // A size of exactly "1" on a .docx or .pptx name, in any letter case, is recorded as "0". Every
  // other size is kept as text.
  if (Info.Size == "1" && (EndsWithNoCase(Info.Name, ".docx") || EndsWithNoCase(Info.Name, ".pptx")))
    Info.Size = "0";
}

bool IsLockElement(const pugi::xml_node& Element) {
  return Is(Element, "fi_locker") || Is(Element, "lockeduser") || Is(Element, "locker");
}

bool IsFullNameElement(const pugi::xml_node& Element) {
  return Is(Element, "fi_path") || Is(Element, "link") || Is(Element, "path");
}

// A lock held by someone other than the signed-in user makes the item read-only here.
bool HeldByOther(string_view Holder, string_view SignedInUserId) {
  // A holder of "0" means there is no lock. With SignedInUserId "17", holder "17" gives false and
  // holder "23" gives true.
  return Holder != "0" && Holder != SignedInUserId;
}

// The sharing options that both "us_options" and "orgoptions" carry. TrimExpireTime:
// only the organisation's expiry text is trimmed.
void ApplySharingOption(const pugi::xml_node& Element, TUserInfo& Info, bool TrimExpireTime) {
  if (Is(Element, "pwdrequireforshare")) {
    // Only exactly "y" turns an option on; "Y" or "1" leave it false.
    Info.LinkSharingRequiresPassword = Text(Element) == "y";
  } else if (Is(Element, "pwdrequireforshortshare")) {
    Info.LinkSharingShortRequiresPassword = Text(Element) == "y";
  } else if (Is(Element, "forceshareexpiretime")) {
    const std::string value = Text(Element);
    // The user's expiry text is kept as sent, while the organisation's loses its surrounding
    // whitespace.
    Info.LinkSharingExpireTime = TrimExpireTime ? std::string(Trim(value)) : value;
  } else if (Is(Element, "shareddownloadlimit")) {
    // Trimmed before parsing. Empty, non-numeric or over-32-bit text gives 0.
    Info.LinkSharingDownloadLimit = ParseNumber<std::int32_t>(Trim(Text(Element)), 0);
  } else if (Is(Element, "sharedinfofields")) {
    const std::string value = Text(Element);
    // Rebuilt from scratch on each element. Each flag is set when its word appears anywhere in the
    // text, so "name,reason" sets sifName and sifReason and leaves sifEmail clear.
    Info.LinkSharingInfoFields.reset();
    Info.LinkSharingInfoFields.set(sifName, value.find("name") != std::string::npos);
    Info.LinkSharingInfoFields.set(sifEmail, value.find("email") != std::string::npos);
    Info.LinkSharingInfoFields.set(sifReason, value.find("reason") != std::string::npos);
  }
}

}  // namespace

constinit const std::array<std::string_view, 10> SpecialFolderCaptions = {
    RootCaption,    "Favorites",            "Clipboard", "Contacts",         "Locked Files",
    "Recycle Bin",  "Organization Folders", "Groups",    "Search For Files", "Shared Files"};

// stGeneral, and any value the switch does not list, falls through to "g".
std::string_view StructTypeLetter(TStructType Type) {
  switch (Type) {
    case stEmailBackup: return "e";
    case stSync: return "s";
    case stContact: return "c";
    case stGeneral: break;
  }
  return "g";
}

// The reverse of StructTypeLetter. Any text other than "e", "s" or "c", including empty text,
// gives stGeneral, so every letter StructTypeLetter produces reads back as its own type.
TStructType StructTypeFromText(std::string_view Text) {
  if (Text == "e") return stEmailBackup;
  if (Text == "s") return stSync;
  if (Text == "c") return stContact;
  return stGeneral;
}

bool ReadFileInfo(pugi::xml_node Node, TFileInfo& Info, std::string_view SignedInUserId) {
  // Resets Info first, so a null Node returns false with an empty record. Until elements say
  // otherwise, the item is a file whose UserId is "0".
  Info = {};
  if (!Node) return false;
  Info.Kind = fkFile;
  Info.UserId = "0";
  for (const pugi::xml_node& e : Node.children()) {
    if (e.type() != pugi::node_element) continue;
    // Time elements are handled by the shared rules and are not matched again below.
    if (ApplyTimeElement(e, Info)) continue;
    if (Is(e, "fi_id")) Info.Id = Text(e);
    else if (Is(e, "fi_pid")) Info.PId = Text(e);
    else if (Is(e, "fi_name")) Info.Name = Text(e);
    else if (IsFullNameElement(e)) Info.FullName = Text(e);
    else if (Is(e, "fi_size")) Info.Size = Text(e);
    else if (Is(e, "fi_description")) Info.Description = Text(e);
    else if (Is(e, "fi_tags")) Info.Tags = Text(e);
    else if (Is(e, "gr_id")) Info.GroupId = Text(e);
    else if (Is(e, "us_id")) Info.UserId = Text(e);
    else if (Is(e, "gr_sharedid")) Info.SharedId = Text(e);
    else if (Is(e, "fi_orgid")) Info.OrgId = Text(e);
    else if (Is(e, "fi_versionof")) {
      Info.VersionOf = Text(e);
      if (Info.VersionOf == "0") Info.VersionOf.clear();
    } else if (Is(e, "fi_type")) {
      // Kind is fkFile only for "0" and fkFolder for anything else, but IsFolder needs exactly
      // "1". A type of "2" therefore gives a folder Kind with IsFolder false.
      const std::string type = Text(e);
      Info.Kind = type == "0" ? fkFile : fkFolder;
      Info.IsFolder = type == "1";
    } else if (Is(e, "fi_public")) Info.IsPublic = Text(e) == "1";
    else if (Is(e, "fi_structtype")) Info.StructType = StructTypeFromText(Text(e));
    else if (Is(e, "fi_encrypted")) Info.IsEncrypted = Text(e) == "1";
    else if (Is(e, "fi_access")) Info.IsReadOnly = Text(e) == "1";
    else if (IsLockElement(e)) {
      // Any text other than "0" marks the item locked. Read-only status from a lock can be undone
      // by a later fi_access that is not "1", because that element assigns IsReadOnly outright.
      Info.LockedUserId = Text(e);
      Info.IsLocked = Info.LockedUserId != "0";
      if (HeldByOther(Info.LockedUserId, SignedInUserId)) Info.IsReadOnly = true;
    } else if (Is(e, "fi_favorite")) Info.IsFavorite = Text(e) == "1";
    else if (Is(e, "us_name")) Info.Sharer = Text(e);
    else if (Is(e, "lockedusername")) Info.LockedUserName = Text(e);
    else if (Is(e, "whenlocked") || Is(e, "lockedtime") || Is(e, "lockendon"))
      Info.LockedDate = Text(e);
  }
  ApplyClosingRules(Info);
  return true;
}

bool ReadItemInfo(pugi::xml_node Node, TItemInfo& Info) {
  // The lighter item record keeps no owner or lock holder, and a lock never makes it read-only;
  // ReadItemInfoAnswer adds that check for single answers.
  Info = {};
  if (!Node) return false;
  Info.Kind = fkFile;
  for (const pugi::xml_node& e : Node.children()) {
    if (e.type() != pugi::node_element) continue;
    if (ApplyTimeElement(e, Info)) continue;
    if (Is(e, "fi_id")) Info.Id = Text(e);
    else if (Is(e, "fi_name")) Info.Name = Text(e);
    else if (IsFullNameElement(e)) Info.FullName = Text(e);
    else if (Is(e, "fi_size")) Info.Size = Text(e);
    else if (Is(e, "fi_type")) Info.Kind = Text(e) == "0" ? fkFile : fkFolder;
    else if (Is(e, "fi_encrypted")) Info.IsEncrypted = Text(e) == "1";
    else if (Is(e, "fi_access")) Info.IsReadOnly = Text(e) == "1";
    else if (IsLockElement(e)) Info.IsLocked = Text(e) != "0";
  }
  ApplyClosingRules(Info);
  return true;
}

bool ReadFileComment(pugi::xml_node Node, TFileComment& Comment) {
  // Either of the two date element names fills Date, and canedit counts only as "y". Returns false
  // only for a null Node.
  Comment = {};
  if (!Node) return false;
  for (const pugi::xml_node& e : Node.children()) {
    if (e.type() != pugi::node_element) continue;
    if (Is(e, "fc_id")) Comment.Id = Text(e);
    else if (Is(e, "fi_id")) Comment.FileId = Text(e);
    else if (Is(e, "comment")) Comment.Comment = Text(e);
    else if (Is(e, "commentedat") || Is(e, "commentdate")) Comment.Date = Text(e);
    else if (Is(e, "us_id")) Comment.UserId = Text(e);
    else if (Is(e, "us_name")) Comment.UserName = Text(e);
    else if (Is(e, "us_login")) Comment.UserLogin = Text(e);
    else if (Is(e, "us_email")) Comment.UserEmail = Text(e);
    else if (Is(e, "canedit")) Comment.CanEdit = Text(e) == "y";
  }
  return true;
}

bool ReadContact(pugi::xml_node Node, TContact& Contact) {
  Contact = {};
  if (!Node) return false;
  for (const pugi::xml_node& e : Node.children()) {
    if (e.type() != pugi::node_element) continue;
    // The contact's fi_pid is stored as its GroupId, and iscategory "1" marks a group of contacts.
    if (Is(e, "fi_id")) Contact.Id = Text(e);
    else if (Is(e, "fi_pid")) Contact.GroupId = Text(e);
    else if (Is(e, "name")) Contact.Name = Text(e);
    else if (Is(e, "email")) Contact.Email = Text(e);
    else if (Is(e, "iscategory")) Contact.IsGroup = Text(e) == "1";
  }
  return true;
}

bool ReadOnlineEditor(pugi::xml_node Node, TOnlineEditor& Editor) {
  Editor = {};
  if (!Node) return false;
  // Each field comes from the first child of that name; a missing child leaves an empty string.
  Editor.Name = ChildText(Node, "name");
  Editor.Kind = ChildText(Node, "type");
  Editor.Title = ChildText(Node, "title");
  return true;
}

bool ReadGroupInfo(pugi::xml_node Node, TItemInfo& Info) {
  Info = {};
  if (!Node) return false;
  // A group reuses the item record with Kind fkGroup, gr_id as its Id and gr_title as its Name.
  Info.Kind = fkGroup;
  for (const pugi::xml_node& e : Node.children()) {
    if (e.type() != pugi::node_element) continue;
    if (Is(e, "gr_id")) Info.Id = Text(e);
    else if (Is(e, "gr_title")) Info.Name = Text(e);
  }
  return true;
}

std::int64_t ReadTotalCount(pugi::xml_node Root) {
  // Not trimmed: a missing, padded or non-numeric "total" gives 0.
  return ParseNumber<std::int64_t>(ChildText(Root, "total"), 0);
}

bool ReadFileInfoAnswer(pugi::xml_node Root, TFileInfo& Info, std::string_view SignedInUserId) {
  // found reports only whether "file" existed. The root-level elements below are applied either
  // way and override what "file" held, so a false result can still carry a path or lock data.
  const bool found = ReadFileInfo(Root.child("file"), Info, SignedInUserId);
  if (const pugi::xml_node e = Root.child("filepath")) Info.FullName = Text(e);
  if (const pugi::xml_node e = Root.child("lockedtime")) Info.LockedDate = Text(e);
  if (const pugi::xml_node e = Root.child("lockedusername")) Info.LockedUserName = Text(e);
  if (const pugi::xml_node e = Root.child("lockeduser")) {
    Info.LockedUserId = Text(e);
    Info.IsLocked = Info.LockedUserId != "0";
    if (HeldByOther(Info.LockedUserId, SignedInUserId)) Info.IsReadOnly = true;
  }
  return found;
}

bool ReadItemInfoAnswer(pugi::xml_node Root, TItemInfo& Info, std::string_view SignedInUserId) {
  // Works like ReadFileInfoAnswer for the lighter record: the holder decides IsLocked and
  // read-only status but is not stored.
  const bool found = ReadItemInfo(Root.child("file"), Info);
  if (const pugi::xml_node e = Root.child("filepath")) Info.FullName = Text(e);
  if (const pugi::xml_node e = Root.child("lockeduser")) {
    const std::string holder = Text(e);
    Info.IsLocked = holder != "0";
    if (HeldByOther(holder, SignedInUserId)) Info.IsReadOnly = true;
  }
  return found;
}

void ReadGroupList(pugi::xml_node Root, std::vector<TFileInfo>& GroupList) {
  // Appends to GroupList without clearing it: each group's row, then one row per member, so a
  // group with two users gives three rows. Members take the group's Id as PId and GroupId, and its
  // Name as UserGroupName.
  for (const pugi::xml_node& g : Root.child("grouplist").children()) {
    if (g.type() != pugi::node_element) continue;
    TFileInfo group;
    group.Kind = fkGroup;
    for (const pugi::xml_node& e : g.children()) {
      if (e.type() != pugi::node_element) continue;
      if (Is(e, "gr_id")) group.Id = group.GroupId = Text(e);
      else if (Is(e, "gr_creator")) group.PId = Text(e);
      else if (Is(e, "gr_title")) group.Name = Text(e);
      else if (Is(e, "gr_description")) group.Description = Text(e);
    }
    // A copy goes in because the group's Id and Name are still read for its members below.
    GroupList.push_back(group);
    // Members go after their group, read once the group's own elements are all known,
    // whichever order the server wrote them in.
    for (const pugi::xml_node& u : g.child("gr_users").children()) {
      if (u.type() != pugi::node_element) continue;
      TFileInfo user;
      user.Kind = fkUser;
      user.UserGroupName = group.Name;
      user.PId = group.Id;
      user.GroupId = group.Id;
      for (const pugi::xml_node& e : u.children()) {
        if (e.type() != pugi::node_element) continue;
        if (Is(e, "us_id")) user.UserId = user.Id = Text(e);
        else if (Is(e, "us_name")) user.Name = Text(e);
      }
      GroupList.push_back(std::move(user));
    }
  }
}

void ReadShareLinks(pugi::xml_node Root, std::vector<TShareLink>& Links) {
  // Appends a root-level fi_url first, named by the root's fi_name, then one link per element of
  // "urls". A link without fi_url still adds an entry with an empty address.
  if (const pugi::xml_node url = Root.child("fi_url"))
    Links.push_back({ChildText(Root, "fi_name"), Text(url)});
  for (const pugi::xml_node& link : Root.child("urls").children()) {
    if (link.type() != pugi::node_element) continue;
    Links.push_back({ChildText(link, "fi_name"), ChildText(link, "fi_url")});
  }
}

void ResetUserInfo(TUserInfo& Info) {
  // Resets only the fields listed here. Others, such as UserName, OrgId, FaxEnabled, CanLockFiles
  // and CanDeleteOrgFolder, keep whatever they held.
  Info.Id = "0";
  Info.Name = "Unknown";
  Info.IsOrgMember = false;
  Info.IsOrgAdmin = false;
  Info.RecycleBin = false;
  Info.HasVelmoDAV = false;
  Info.CanCreateOrgFolder = false;
  Info.LinkSharingRequiresPassword = false;
  Info.LinkSharingExpireTime.clear();
  Info.LinkSharingDownloadLimit = 0;
  Info.Integrations.FullText = false;
}

void ReadUserInfo(pugi::xml_node Root, TUserInfo& Info, std::string& AutoLoginCode) {
  // Overlays Info: fields whose elements are absent from the answer keep their old values. A
  // missing "userinfo" reads nothing, but the later steps still run.
  const pugi::xml_node user = Root.child("userinfo");
  for (const pugi::xml_node& e : user.children()) {
    if (e.type() != pugi::node_element) continue;
    if (Is(e, "us_id")) Info.Id = Text(e);
    else if (Is(e, "us_name")) Info.Name = Text(e);
    else if (Is(e, "us_login")) Info.UserName = Text(e);
    else if (Is(e, "us_organization")) Info.OrgId = Text(e);
    else if (Is(e, "us_isorg")) {
      const std::string value = Text(e);
      // us_isorg "1" means member and "2" means admin. Any value other than "0" allows locking,
      // subject to extra_lockfile below.
      Info.IsOrgMember = value == "1";
      Info.IsOrgAdmin = value == "2";
      Info.CanLockFiles = value != "0";
    } else if (Is(e, "us_autologincode")) AutoLoginCode = Text(e);
  }
  // An empty or missing name is shown as "Unknown".
  if (Info.Name.empty()) Info.Name = "Unknown";

  // The user's own options first, then the organisation's, which override them; both
  // after "us_isorg", so that "extra_lockfile" can only narrow what it granted.
  for (const pugi::xml_node& e : user.child("us_options").children()) {
    if (e.type() != pugi::node_element) continue;
    if (Is(e, "workwithtrash")) Info.RecycleBin = Text(e) == "y";
    else if (Is(e, "enablefax")) Info.FaxEnabled = Text(e) == "y";
    else if (Is(e, "extra_webdav") || Is(e, "extra_webdavfree")) {
      // WebDAV access is only ever switched on here; a "0" in either element leaves an earlier
      // true in place.
      if (Text(e) != "0") Info.HasVelmoDAV = true;
    } else if (Is(e, "extra_lockfile")) Info.CanLockFiles = Info.CanLockFiles && Text(e) != "0";
    else ApplySharingOption(e, Info, false);
  }
  // Organisation options run after the user's, so each shared option ends with the organisation's
  // value wherever both carry it.
  for (const pugi::xml_node& e : user.child("orgoptions").children()) {
    if (e.type() != pugi::node_element) continue;
    ApplySharingOption(e, Info, true);
  }

  const pugi::xml_node permissions = Root.child("permissions");
  // A missing permissions or integrations element leaves the flags set below unchanged.
  if (const pugi::xml_node e = permissions.child("cancreateorgfolder"))
    Info.CanCreateOrgFolder = Text(e) == "y";
  if (const pugi::xml_node e = permissions.child("candeleteorgfolder"))
    Info.CanDeleteOrgFolder = Text(e) == "y";
  if (const pugi::xml_node e = Root.child("integrations").child("solr"))
    Info.Integrations.FullText = Text(e) == "y";

  // An administrator always counts as a member, whatever us_isorg set above.
  if (Info.IsOrgAdmin) Info.IsOrgMember = true;
}
