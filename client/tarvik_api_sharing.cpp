// TTarvik's sharing methods: links, mails and posts of links, groups, shares and contacts.
// Share passwords go only into the request's arguments; nothing here writes them
// anywhere else.
#include "client/tarvik_api.h"

// The arguments go in the positional order ssSendEmail takes: the share days, then an empty sixth
// slot, then the password, hours and minutes, and last ShortenLinks converted by BoolToYN.
bool TTarvik::SendEmail(const std::string& FileId, const std::string& Email,
                        const std::string& FromName, const std::string& MailText, int ShareDays,
                        int ShareHours, int ShareMinutes, const std::string& SharePassword,
                        bool ShortenLinks) {
  return ExecuteFunction(ssSendEmail, {FileId, Email, FromName, MailText, std::to_string(ShareDays),
                                       "", SharePassword, std::to_string(ShareHours),
                                       std::to_string(ShareMinutes), BoolToYN(ShortenLinks)});
}

bool TTarvik::GetGroups(const std::string& /*GroupId: the server lists them all*/,
                        std::vector<TFileInfo>& GroupList) {
  // The list is emptied first, so a failed call leaves the caller with no groups rather than stale
  // ones.
  GroupList.clear();
  if (!ExecuteFunction(ssGetGroupList, {""})) return false;
  ReadGroupList(FXMLResponse.document_element(), GroupList);
  // The result is false both when the call fails and when the server answers with no groups, so a
  // caller cannot tell the two apart.
  return !GroupList.empty();
}

bool TTarvik::CreateGroup(const std::string& GroupName, TItemInfo& GroupInfoNew) {
  // The record is reset first, so a failure leaves it at its defaults.
  GroupInfoNew = {};
  if (!ExecuteFunction(ssCreateGroup, {GroupName})) return false;
  // Success also needs ResponseGroupInfo to find the new group in the answer; a bare success
  // without it still returns false.
  return ResponseGroupInfo(GroupInfoNew);
}

bool TTarvik::ShareFile(const std::string& GroupId, const std::string& FileId,
                        const std::string& Comment, const std::string& UserId,
                        TFileInfo& SharedFileInfo) {
  SharedFileInfo = {};
  // The third argument is always sent empty.
  if (!ExecuteFunction(ssShareFile, {GroupId, FileId, "", Comment, UserId})) return false;
  // The shared file's record is read from the answer's "sharedforme" node; without it the result
  // is false even after a successful call.
  return ResponseFileInfo("sharedforme", SharedFileInfo);
}

bool TTarvik::ShareFolder(const std::string& GroupId, const std::string& FileId,
                          const std::string& Comment, const std::string& UserId,
                          const std::string& ShareSubfolders) {
  // ShareSubfolders is passed on unchanged, and the result is only whether the call succeeded.
  return ExecuteFunction(ssShareFolder, {GroupId, FileId, "", Comment, UserId, ShareSubfolders});
}

bool TTarvik::SendFileLinkToTwitter(const std::string& FileId, const std::string& MessageText) {
  return ExecuteFunction(ssSendFileLinkToTwitter, {FileId, MessageText});
}

bool TTarvik::GetShareLinks(const std::string& FileId, int ShareDays, int ShareHours,
                            int ShareMinutes, int DownloadLimit, const std::string& SharePassword,
                            const std::string& ShareRecipientName,
                            const std::string& ShareRecipientEmail, const std::string& ShareReason,
                            bool ShortenLinks, bool AsDropFolder,
                            std::vector<TShareLink>& ShareLinks) {
  // Unlike the other calls, this one sends named "name=value" arguments; with AsDropFolder the
  // options read "options=withname|canupload", otherwise "options=withname". ShareLinks is not
  // emptied here, so after a failure it is left as the caller passed it.
  if (!ExecuteFunction(ssGetFileURL,
                       {"fi_id=" + FileId, "days=" + std::to_string(ShareDays),
                        "hours=" + std::to_string(ShareHours),
                        "minutes=" + std::to_string(ShareMinutes), "password=" + SharePassword,
                        "shorturl=" + BoolToYN(ShortenLinks),
                        "downloadlimit=" + std::to_string(DownloadLimit),
                        std::string("options=withname") + (AsDropFolder ? "|canupload" : ""),
                        "infoname=" + ShareRecipientName, "infoemail=" + ShareRecipientEmail,
                        "inforeason=" + ShareReason}))
    return false;
  ReadShareLinks(FXMLResponse.document_element(), ShareLinks);
  // True even when the answer holds no links, unlike GetGroups.
  return true;
}

bool TTarvik::GetContactsList(std::vector<TContact>& ContactList) {
  if (!ExecuteFunction(ssGetContactsList, {""})) return false;
  // Contacts are appended to ContactList without clearing it first; when the answer has no
  // "contacts" node, pugixml yields an empty range and the call still returns true.
  for (const pugi::xml_node& e : FXMLResponse.document_element().child("contacts").children()) {
    // Only element children are contacts; text and comment nodes between them are skipped.
    if (e.type() != pugi::node_element) continue;
    TContact contact;
    ReadContact(e, contact);
    ContactList.push_back(std::move(contact));
  }
  return true;
}
