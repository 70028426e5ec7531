/*
 * Builds the default hook set and keeps the single instance that the program's units read and
 * overwrite. The verb-form defaults log through Missing and answer nullopt, or do nothing, so
 * callers take them as a cancel. The folder pickers, the folder download and Twitter forms, the
 * transfer and the file chooser get working defaults built on shared client helpers. DialogHooks
 * creates its instance on first call, and ResetDialogHooks assigns a fresh Defaults over it,
 * dropping every installed hook.
 */
#include "dialog/dialog_hooks.h"

#include "client/ui/qxutils_dialogs.h"
#include "client/velmoapps_common.h"
#include "client/qxutils.h"
#include "dialog/file_twitter.h"
#include "dialog/folder_download_form.h"
#include "dialog/progress_form.h"
#include "dialog/velmodialog_form.h"

#include <QLineEdit>

namespace {

void Missing(const std::string& What) {
  // One line under the dialog's log tag for each call of a missing form.
  WriteLog(What + " is not part of this build; the action ends as cancelled.", kDialogLogTag);
}

TDialogHooks Defaults() {
  TDialogHooks h;
  h.BindProgress = [](TTarvik& Client) { BindStandaloneProgress(Client); };
  h.ShareLinkForm = [](const TShareLinkFormArgs&) -> std::optional<TShareLinkChoice> {
    Missing("The share-link form");
    return std::nullopt;
  };
  h.ShareMailForm = [](const std::string&, const std::string&) -> std::optional<TShareMailChoice> {
    Missing("The e-mail form");
    return std::nullopt;
  };
  h.FaxForm = [](const std::string&) -> std::optional<TFaxChoice> {
    Missing("The fax form");
    return std::nullopt;
  };
  h.HtmlEditForm = [](const std::string&) -> std::optional<std::string> {
    Missing("The comment editor");
    return std::nullopt;
  };
  h.CommentsForm = [](const std::string&, const std::string&) { Missing("The comments pane"); };
  h.ShareForm = [](const std::string&, bool) -> std::optional<TShareChoice> {
    Missing("The share form");
    return std::nullopt;
  };
  h.PropertiesForm = [](const std::string&) { Missing("The properties form"); };
  // No starting folder is proposed here, unlike BrowseTargetFolder.
  h.BrowseDownloadFolder = [] { return BrowseForFolder({}, nullptr, "Download To"); };
  h.FolderDownloadForm = [](const std::string& Destination, const std::string& FolderName,
                            const std::string& FolderId) {
    TFolderDownloadForm form(nullptr, false, Destination, FolderName, FolderId);
    form.exec();
  };
  h.TwitterForm = [](const std::string& FileName) -> std::optional<std::string> {
    TTwitterForm form;
    form.edFile->setText(QString::fromStdString(FileName));
    // Any close other than Accepted is a cancel.
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    return form.Message();
  };
  h.UpDownLoadFile = [](TOpenSaveDialog& Dialog, bool Download, TLockAction LockAction, bool GetLink) {
    // Forwards to the dialog's own method; installing another hook replaces this transfer.
    Dialog.UpDownLoadFile(Download, LockAction, GetLink);
  };
  h.BrowseTargetFolder = [](QWidget* Owner) {
    return BrowseForFolder(DocumentsFolder() + "/", Owner, "Select Folder");
  };
  h.ChooseFileToUpload = [](QWidget* Owner) {
    std::string chosen;
    // A failed or cancelled chooser answers an empty string, which callers read as cancelled.
    if (!ExecuteFileDialog(Owner, "", "All Files (*.*)|*.*", false, nullptr, true, chosen, "Open file to upload", ""))
      return std::string();
    return chosen;
  };
  return h;
}

}  // namespace

TDialogHooks& DialogHooks() {
  // Built once, on the first call, and then shared by reference.
  static TDialogHooks hooks = Defaults();
  return hooks;
}

// Assigns over the same static object, so references taken earlier see the defaults.
void ResetDialogHooks() { DialogHooks() = Defaults(); }
