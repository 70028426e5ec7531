/*
 * Carries out one command-line verb (publish, lock, share link, mail, fax, comment, share,
 * properties, download and others) on a remote item. It uses the shared client and the forms
 * reached through DialogHooks. When no remote id is given, the local path is turned into a remote
 * path and looked up on the server first. Each verb asks the user through a form or a yes/no box,
 * calls the client, and on failure shows a box ending with the client's last status. The
 * share-link helpers turn links into "name - link" lines, put them on the clipboard and report the
 * result. RunVerbMode always returns 0.
 */
#include "dialog/verb_actions.h"

#include "client/ascii_text.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_session.h"
#include "client/ui/form_support.h"
#include "client/velmoapps_common.h"
#include "dialog/clipboard_text.h"
#include "dialog/dialog_hooks.h"
#include "dialog/shared_module.h"
#include "platform/prompts.h"

#include <QApplication>

#include <charconv>
#include <filesystem>
#include <sys/stat.h>

namespace {

using platform::MessageButtons;
using platform::MessageIcon;
using platform::MessageResult;

void Box(const std::string& Text, MessageIcon Icon) {
  platform::prompts()->message_box(kActionsTitle, Text, MessageButtons::Ok, Icon);
}

// True only for Yes; closing the box counts as No.
bool Ask(const std::string& Text) {
  return platform::prompts()->message_box(kActionsTitle, Text, MessageButtons::YesNo, MessageIcon::Question) ==
         MessageResult::Yes;
}

// The failure box: the first words, the file name, ".\r\n" and the client's last status.
void Failure(TTarvik& Client, const std::string& FirstWords, const std::string& Name) {
  // Example: ("Could not lock ", "a.doc") shows "Could not lock a.doc.\r\n" followed by the status
  // text.
  Box(FirstWords + Name + ".\r\n" + Client.LastStatus(), MessageIcon::Error);
}

// The error_code overloads make a missing or unreadable path give false instead of throwing.
bool IsFile(const std::string& Path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(Path, ec);
}
bool IsFolder(const std::string& Path) {
  std::error_code ec;
  return std::filesystem::is_directory(Path, ec);
}

// Both "/" and "\" split here: "C:\docs\a.txt" gives "a.txt".
std::string LastComponent(const std::string& Path) {
  const auto cut = Path.find_last_of("/\\");
  return cut == std::string::npos ? Path : Path.substr(cut + 1);
}

// The "normal" attribute of a file that was locked or unlocked: it is writable again for
// its owner. Only a regular file that is no link is touched.
void MakeNormal(const std::string& Path) {
  struct stat st {};
  // lstat does not follow links, so a link or any non-regular file is left untouched.
  if (Path.empty() || lstat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Keeps the existing permission bits and adds owner write. A failing chmod is ignored.
  chmod(Path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

}  // namespace

// "C:\Docs\a.txt" gives "/Docs/a.txt", and "\\srv\share\x\y" gives "/x/y". Any other path only has
// its backslashes turned into slashes.
std::string RemotePathOf(const std::string& Path) {
  std::string p = Path;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    p = p.substr(2);
  } else if (p.size() > 2 && (p.substr(0, 2) == "\\\\" || p.substr(0, 2) == "//")) {
    // "\\server\share\rest": the server and the share go.
    std::size_t server = p.find_first_of("/\\", 2);
    std::size_t share = server == std::string::npos ? std::string::npos : p.find_first_of("/\\", server + 1);
    // A UNC path with nothing after the share, such as "\\srv\share", gives "".
    p = share == std::string::npos ? std::string() : p.substr(share);
  }
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

// The trimmed text must be one whole integer: " 7 " gives 7 and "-3" gives -3. An empty text, "5h"
// or an out-of-range number gives 0.
int FieldNumber(const std::string& Text) {
  const std::string t = ascii::trim_blanks(Text);
  int v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

std::string ShareLinksText(const std::vector<TShareLink>& Links) {
  std::string text;
  // Each link becomes one line, "name - link\r\n". The text is empty only when there are no links.
  for (const TShareLink& l : Links) text += l.FileName + " - " + l.FileLink + "\r\n";
  return text;
}

std::string ShareLinksMessage(const std::vector<TShareLink>& Links) {
  if (ShareLinksText(Links).empty()) return "There are no shared links to copy to the clipboard.";
  // One link reads "The shared link has been copied to the clipboard." and more read "The shared
  // links were copied to the clipboard."
  return std::string("The shared link") + (Links.size() <= 1 ? " has been" : "s were") + " copied to the clipboard.";
}

void ShowShareLinkResult(const std::vector<TShareLink>& Links) {
  const std::string text = ShareLinksText(Links);
  // The clipboard is only touched when there is text, but the box is always shown.
  if (!text.empty()) PutTextOnClipboard(text);
  Box(ShareLinksMessage(Links), MessageIcon::Information);
}

int RunVerbMode(const TDialogCommandLine& CommandLine, TSharedData& Data) {
  TTarvik& client = *Data.CloudControl;
  const std::string commandPath = CommandLine.FilePath;
  if (commandPath.empty()) return 0;
  std::string remoteId = CommandLine.RemoteId;
  // Local existence comes first. A kind reported by the server can only add to these flags, never
  // clear them.
  bool hasFile = IsFile(commandPath);
  bool hasFolder = IsFolder(commandPath);

  if (remoteId.empty()) {
    const std::string remotePath = RemotePathOf(commandPath);
    client.SetStatusInfo(" " + remotePath);
    TFileInfo found;
    bool exists = false;
    // If this check fails, remoteId stays empty and the verb still runs with it.
    if (client.CheckPathExists(remotePath, "0", found, exists)) {
      // A successful check that returns no id means the path is not on the server. The user is
      // told and nothing else runs.
      if (found.Id.empty()) {
        Box("Could not find " + remotePath + " in the Cloud.", MessageIcon::Information);
        return 0;
      }
      remoteId = found.Id;
      if (found.Kind == fkFile) hasFile = true;
      if (found.Kind == fkFolder) hasFolder = true;
    }
  }

  const std::string name = LastComponent(commandPath);
  TDialogHooks& hooks = DialogHooks();
  TFileInfo info;
  switch (CommandLine.Verb) {
    case TDialogVerb::Publish: {
      client.SetStatusInfo("for " + name);
      if (!client.GetFileInfo(remoteId, true, info)) break;
      // The question comes from the current state, and on Yes the state is flipped with
      // !info.IsPublic.
      const std::string question =
          info.IsPublic ? name + " is publicly accessible.\rWould you like to make it inaccessible?"
                        : name + " is publicly inaccessible.\rWould you like to make it accessible?";
      if (Ask(question) && !client.PublicFile(info.Id, !info.IsPublic)) Failure(client, "Could not publish ", name);
      break;
    }
    case TDialogVerb::Lock: {
      client.SetStatusInfo("for " + name);
      if (!client.GetFileInfo(remoteId, true, info)) break;
      std::string question;
      if (info.IsLocked) {
        question = name + " is locked";
        if (!info.LockedUserName.empty()) question += " by " + info.LockedUserName;
        question += ".\rWould you like to unlock it?";
      } else {
        question = name + " is unlocked.\rWould you like to lock it?";
      }
      if (!Ask(question)) break;
      // After a successful lock or unlock, the local file is made writable for its owner again.
      if (info.IsLocked ? client.UnlockFile(info.Id) : client.LockFile(info.Id))
        MakeNormal(commandPath);
      else
        Failure(client, info.IsLocked ? "Could not unlock " : "Could not lock ", name);
      break;
    }
    case TDialogVerb::ShareLink: {
      client.GetUserInfo();
      const auto choice = hooks.ShareLinkForm(TShareLinkFormArgs{hasFile, hasFolder, name, nullptr});
      if (!choice) break;
      std::vector<TShareLink> links;
      if (client.GetShareLinks(remoteId, FieldNumber(choice->Days), FieldNumber(choice->Hours),
                               FieldNumber(choice->Minutes), FieldNumber(choice->DownloadLimit), choice->Password,
                               ascii::trim_blanks(choice->RecipientName), ascii::trim_blanks(choice->RecipientEmail), ascii::trim_blanks(choice->Purpose),
                               choice->ShortLinks, choice->DropFolder, links))
        ShowShareLinkResult(links);
      else
        Failure(client, "Could not share ", name);
      break;
    }
    case TDialogVerb::Email: {
      client.GetUserInfo();
      const TSessionValues session = SessionSnapshot();
      // The sender shown is the account's display name, or the login user name when that name is
      // empty.
      const std::string sender = session.UserInfo.Name.empty() ? session.LoginInfo.UserName : session.UserInfo.Name;
      const auto choice = hooks.ShareMailForm(sender, name);
      if (!choice) break;
      client.SetStatusInfo(name);
      if (!client.SendEmail(remoteId, choice->Recipient, choice->SenderName, choice->MessageText,
                            FieldNumber(choice->Days), FieldNumber(choice->Hours), FieldNumber(choice->Minutes),
                            choice->Password, choice->ShortLinks))
        Failure(client, "Could not send ", name);
      break;
    }
    case TDialogVerb::Tweet: {
      const auto message = hooks.TwitterForm(name);
      if (!message) break;
      client.SetStatusInfo(name);
      if (!client.SendFileLinkToTwitter(remoteId, *message))
        Box("Could not send " + name + " link to Twitter.\r\n" + client.LastStatus(), MessageIcon::Error);
      break;
    }
    case TDialogVerb::Fax: {
      const auto choice = hooks.FaxForm(name);
      if (!choice) break;
      client.SetStatusInfo(name);
      if (!client.FaxFiles(remoteId, choice->Recipients, choice->FaxHeader)) Failure(client, "Could not fax ", name);
      break;
    }
    case TDialogVerb::Comment: {
      client.SetStatusInfo("for " + name);
      const auto html = hooks.HtmlEditForm(name + " Comment");
      // An empty optional from the form means it was cancelled, and nothing is sent.
      if (html && !client.AddFileComment(remoteId, *html)) Failure(client, "Could not comment ", name);
      break;
    }
    case TDialogVerb::Comments: {
      // The application's display name becomes the window title "Comments for <name>".
      QApplication::setApplicationDisplayName(QString::fromStdString("Comments for " + name));
      client.SetStatusInfo("for " + name);
      hooks.CommentsForm(remoteId, name);
      break;
    }
    case TDialogVerb::Annotate: {
      client.SetStatusInfo("for " + name);
      std::string url;
      if (!client.GetFileAnnotationsUrl(remoteId, url))
        Failure(client, "Could not retrieve annotations for ", name);
      else if (!client_ui::IsWebAddress(url) || !client_ui::OpenWebAddress(url))
        WriteLog("The annotations address is not a web address and was not opened.", kDialogLogTag, true);
      break;
    }
    case TDialogVerb::Share: {
      client.SetStatusInfo("for " + name);
      if (!client.GetFileInfo(remoteId, true, info)) break;
      const auto choice = hooks.ShareForm(info.Name, info.Kind == fkFolder);
      if (!choice) break;
      client.SetStatusInfo(info.Name);
      bool ok = true;
      // A file is shared as a file and a folder as a folder with the "y"/"n" subfolder flag. For
      // any other kind no call is made and ok stays true.
      if (info.Kind == fkFile) {
        TFileInfo shared;
        ok = client.ShareFile(choice->GroupId, info.Id, choice->Comment, choice->UserId, shared);
      } else if (info.Kind == fkFolder) {
        ok = client.ShareFolder(choice->GroupId, info.Id, choice->Comment, choice->UserId,
                                choice->Subfolders ? "y" : "n");
      }
      if (!ok) Failure(client, "Could not share ", name);
      break;
    }
    case TDialogVerb::Properties:
      client.SetStatusInfo("for " + name);
      hooks.PropertiesForm(remoteId);
      break;
    case TDialogVerb::Download: {
      std::string folder = hooks.BrowseDownloadFolder();
      if (folder.empty()) break;
      // folder is non-empty here, so back() is valid. The form always receives a folder ending in
      // "/".
      if (folder.back() != '/') folder += '/';
      hooks.FolderDownloadForm(folder, name, remoteId);
      break;
    }
    case TDialogVerb::None:
      break;
  }
  // Failures are shown to the user rather than returned, so the result is 0 in every case.
  return 0;
}
