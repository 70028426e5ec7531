// The open/save dialog's transfers: what its OK button does (open a folder, share the
// selection, download a file and hand it to the caller, upload the file to save and share
// it), and how the results reach the calling program.
#include "dialog/velmodialog_form.h"

#include "client/ascii_text.h"
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "client/ui/cloud_list_view.h"
#include "client/ui/form_support.h"
#include "client/velmoapps_common.h"
#include "dialog/caller_application.h"
#include "dialog/dialog_hooks.h"
#include "dialog/local_names.h"
#include "dialog/verb_actions.h"
#include "platform/prompts.h"

#include <QLineEdit>

#include <filesystem>

using client_ui::q;
using client_ui::s;

namespace {

using platform::MessageButtons;
using platform::MessageIcon;
using platform::MessageResult;

// The part after the last "/", or the whole text when there is none: "/tmp/a.txt" gives "a.txt".
// Only "/" counts as a separator here.
std::string FileNameOf(const std::string& Path) {
  const auto slash = Path.find_last_of('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// The folder part with its trailing "/", or empty.
std::string FolderOf(const std::string& Path) {
  // "/tmp/a.txt" gives "/tmp/", and a bare "a.txt" gives "".
  const auto slash = Path.find_last_of('/');
  return slash == std::string::npos ? std::string() : Path.substr(0, slash + 1);
}

// The extension includes its dot: "a.tar.gz" gives ".gz" and "name." gives ".". A dot followed by
// a "/" sits in a folder name, so "dir.v2/report" gives "".
std::string ExtOf(const std::string& Name) {
  const auto dot = Name.find_last_of('.');
  if (dot == std::string::npos || Name.find('/', dot) != std::string::npos) return {};
  return Name.substr(dot);
}

// Cuts off ExtOf(Name) and appends Ext: ("report.doc", ".pdf") gives "report.pdf". An empty Ext
// just strips the extension.
std::string WithExt(const std::string& Name, const std::string& Ext) {
  return Name.substr(0, Name.size() - ExtOf(Name).size()) + Ext;
}

// Returns the button the user pressed, so callers can compare it with MessageResult::Yes.
MessageResult Box(const std::string& Text, MessageButtons Buttons, MessageIcon Icon) {
  return platform::prompts()->message_box(s(client_ui::ApplicationTitle()), Text, Buttons, Icon);
}

// The replace question is shared by the download and upload paths, so both ask with the same
// wording.
std::string ReplaceQuestion(const std::string& Name) {
  return "This folder already contains a file named \"" + Name +
         "\".\r\n\r\nWould you like to replace the existing file?";
}

// Day, hour, minute and limit texts go through FieldNumber, so anything not an integer counts as
// 0. The recipient and purpose texts are trimmed. The drop-folder argument is always false on this
// path. The client's success flag is returned as is.
bool GetShareLinksFor(TTarvik& Client, const std::string& Ids, const TShareLinkChoice& c,
                      std::vector<TShareLink>& Links) {
  return Client.GetShareLinks(Ids, FieldNumber(c.Days), FieldNumber(c.Hours), FieldNumber(c.Minutes),
                              FieldNumber(c.DownloadLimit), c.Password, ascii::trim_blanks(c.RecipientName),
                              ascii::trim_blanks(c.RecipientEmail), ascii::trim_blanks(c.Purpose), c.ShortLinks, false, Links);
}

}  // namespace

// Only the selected rows are searched, not the whole listing. Rows outside Folder.Items are
// skipped, and a folder with the same name does not count. The names must match exactly, including
// case.
std::string TOpenSaveDialog::CheckFileExists(const std::string& FileName) const {
  for (int row : FolderView->SelectedRows()) {
    if (row < 0 || row >= static_cast<int>(Folder.Items.size())) continue;
    const TItemInfo& item = Folder.Items[static_cast<std::size_t>(row)];
    if (item.Kind == fkFile && item.Name == FileName) return item.Id;
  }
  return {};
}

// Every name carries its own CR LF, so two rows give "a\r\nb\r\n". No selection gives "".
std::string TOpenSaveDialog::GetSelectedNames() const {
  std::string names;
  for (int row : FolderView->SelectedRows())
    if (row >= 0 && row < static_cast<int>(Folder.Items.size()))
      names += Folder.Items[static_cast<std::size_t>(row)].Name + "\r\n";
  return names;
}

// Every id is followed by a comma, including the last one: "id1,id2,".
std::string TOpenSaveDialog::GetSelectedIds() const {
  std::string ids;
  for (int row : FolderView->SelectedRows())
    if (row >= 0 && row < static_cast<int>(Folder.Items.size()))
      ids += Folder.Items[static_cast<std::size_t>(row)].Id + ",";
  return ids;
}

// A download needs a selected row, while an upload can run without one. A selected folder is
// opened instead of transferred unless a link is wanted.
void TOpenSaveDialog::UpDownLoadFile(bool Download, TLockAction LockAction, bool GetLink) {
  const TItemInfo* selected = SelectedItem();
  if (!selected && Download) return;
  if (selected && selected->Kind == fkFolder && !GetLink) {
    // OpenItem gets a copy, so it does not depend on the listing that the pointer refers to.
    const TItemInfo folder = *selected;
    OpenItem(folder);
    return;
  }
  if (Download && GetLink && selected) {
    ShareSelection();
  } else if (Download) {
    DownloadSelected(LockAction);
  } else {
    UploadCurrentFile(LockAction, GetLink);
  }
  EnableButtons();
}

void TOpenSaveDialog::ShareSelection() {
  // Dereferences without a check; the only caller reaches this with a selected row. The form's
  // file/folder flags come from the first selected row, but the names and ids cover every selected
  // row.
  const TItemInfo first = *SelectedItem();
  const auto choice = DialogHooks().ShareLinkForm(
      TShareLinkFormArgs{first.Kind == fkFile, first.Kind == fkFolder, GetSelectedNames(), this});
  if (!choice) return;
  std::vector<TShareLink> links;
  if (!GetShareLinksFor(*CloudControl, GetSelectedIds(), *choice, links)) return;  // the progress window tells
  HandBackLinks(links);
  // Without a known caller (standalone use), the dialog stays open for further shares.
  if (CallingApp != caUnknown) close();
}

void TOpenSaveDialog::HandBackLinks(const std::vector<TShareLink>& Links) {
  TCallerApplication& caller = CallerApplication();
  // Links go into the caller's open message only for caOutlook with a positive window that still
  // exists and accepts them. Every other case falls back to the clipboard and the information box.
  if (CallingApp == caOutlook && CallerWindow > 0 && caller.WindowExists(CallerWindow) &&
      caller.InsertLinksIntoMessage(CallerWindow, Links))
    return;
  ShowShareLinkResult(Links);
}

void TOpenSaveDialog::DownloadSelected(TLockAction LockAction) {
  const TItemInfo item = *SelectedItem();
  if (item.Kind != fkFile) return;
  // 1. The target folder.
  std::string folder;
  // Without a known caller the user picks the folder, and an empty answer cancels. For a caller
  // the file goes to the temporary folder.
  if (CallingApp == caUnknown) {
    folder = DialogHooks().BrowseTargetFolder(this);
    if (folder.empty()) return;
  } else {
    folder = TempFolder();
  }
  const auto target = LocalPathUnder(folder, item.Name);
  if (!target) {
    Box("\"" + item.Name + "\" cannot be downloaded under its name: it is not a plain file name here.",
        MessageButtons::Ok, MessageIcon::Error);
    return;
  }
  // An existing file is replaced only when the user says so; a link in its place is
  // removed itself, so that the download never writes where the link points.
  std::error_code ec;
  // symlink_status does not follow a link, so a link at the target is seen as a link and not as
  // the file it points to. Errors land in ec and read as "not there".
  const auto existing = std::filesystem::symlink_status(*target, ec);
  if (std::filesystem::exists(existing)) {
    if (Box(ReplaceQuestion(item.Name), MessageButtons::YesNo, MessageIcon::Question) != MessageResult::Yes) return;
    // A regular file or folder is left for DownloadFile to overwrite. Anything else, such as a
    // link, is removed first.
    if (!std::filesystem::is_regular_file(existing) && !std::filesystem::is_directory(existing))
      std::filesystem::remove(*target, ec);
  }
  // 2. and 3.
  CurrentFileName = *target;
  CloudControl->SetStatusInfo(item.Name);
  // On failure the dialog stays open and nothing is handed back.
  if (!CloudControl->DownloadFile(item.Id, CurrentFileName, "", false, LockAction, true)) return;
  // 4.
  HandBackDownload(item);
}

void TOpenSaveDialog::HandBackDownload(const TItemInfo& Item) {
  TCallerApplication& caller = CallerApplication();
  // caOutlookExpress closes even when it has no window to drop the file on.
  if (CallingApp == caOutlookExpress) {
    if (CallerWindow > 0) caller.DropFile(CallerWindow, CurrentFileName);
    close();
    return;
  }
  if (CallingApp == caOutlook && CallerWindow > 0) {
    caller.DropFile(CallerWindow, CurrentFileName);
    close();
    return;
  }
  // Reaching this line with caOutlook means there was no caller window, so no cache entry is
  // written for it.
  if (CallingApp != caOutlook) SaveCacheEntry(CurrentFileName, Item.Id);
  std::string program = CallingApp == caOutlook ? std::string() : CallerProgram(CallingApp);
  if (!program.empty()) {
    std::vector<std::string> parameters{CurrentFileName};
    if (FileNameOf(CurrentAppName) == "soffice.bin") {
      // The office program's launcher beside its running binary (programs here carry no
      // ".exe").
      program = WithExt(CurrentAppName, "");
    } else if (CallingApp == caExcel) {
      parameters = {"/e", CurrentFileName};
    }
    caller.StartProgram(program, parameters);
  } else if (IsRunnableFile(CurrentFileName)) {
    Box("\"" + Item.Name + "\" has been downloaded to " + FolderOf(CurrentFileName) +
            ".\r\nIt is a program, script or desktop entry and is not started.",
        MessageButtons::Ok, MessageIcon::Information);
  } else {
    caller.OpenDocument(CurrentFileName);
  }
  close();
}

void TOpenSaveDialog::UploadCurrentFile(TLockAction LockAction, bool GetLink) {
  // 1. The plain tags stay in FileTags, so that a second try sends them again.
  const std::string parent = Folder.Id;
  std::string name = s(edName->text());
  // Entry "0" of FileTags holds the plain tags and is sent separately. The copy without it becomes
  // the metadata text.
  const std::string plainTags = FileTags.Value("0");
  TNameValueList metadata = FileTags;
  metadata.Remove("0");
  // 2.
  if (CurrentFileName.empty()) {
    const std::string chosen = DialogHooks().ChooseFileToUpload(this);
    if (chosen.empty()) return;
    CurrentFileName = chosen;
    name = FileNameOf(chosen);
    SetNameQuietly(q(name));
  } else if (!OriginalFileName.empty() && OriginalFileName != name) {
    const std::string ext = ExtOf(name);
    if (ext.empty() || ext == ".") name = WithExt(name, OriginalFileName);
  }
  // 3.
  const std::string replaceId = CheckFileExists(name);
  if (!replaceId.empty() &&
      Box(ReplaceQuestion(name), MessageButtons::YesNo, MessageIcon::Question) != MessageResult::Yes)
    return;
  // 4.
  CloudControl->SetStatusInfo(CurrentFileName);
  TItemInfo uploaded;
  std::string resumeCode;
  // On failure the dialog stays open, and FileTags still holds the plain tags for another try.
  if (!CloudControl->UploadFile(parent, replaceId, name, "", plainTags, CurrentFileName, "", metadata.Text(),
                                LockAction, uploaded, resumeCode))
    return;
  Uploaded = true;
  // 5.
  if (GetLink) {
    const auto choice = DialogHooks().ShareLinkForm(TShareLinkFormArgs{true, false, uploaded.Name, this});
    std::vector<TShareLink> links;
    if (choice && GetShareLinksFor(*CloudControl, uploaded.Id, *choice, links)) HandBackLinks(links);
    close();
    return;
  }
  // 6. The name the server gave becomes a local path only when it is a plain file name.
  const auto local = LocalPathUnder(FolderOf(CurrentFileName), uploaded.Name);
  if (!local) {
    WriteLog("The uploaded item's name \"" + uploaded.Name + "\" is no plain file name; it is not recorded.",
             kDialogLogTag, true);
  } else {
    SaveCacheEntry(*local, uploaded.Id);
    if (uploaded.Name != FileNameOf(CurrentFileName)) {
      TCallerApplication& caller = CallerApplication();
      try {
        // This range test relies on the enum order placing caWriter through caMath together. The
        // 1, 2 or 3 passed below tells apart the three document kinds.
        if (CallingApp >= caWriter && CallingApp <= caMath)
          caller.SaveAsInOpenOffice(CurrentFileName, *local);
        else if (CallingApp == caWord || CallingApp == caExcel || CallingApp == caPowerPoint)
          caller.SaveAsInMicrosoftOffice(CallingApp == caWord ? 1 : CallingApp == caExcel ? 2 : 3, CurrentFileName,
                                         *local);
      } catch (...) {
      }
    }
  }
  close();
}
