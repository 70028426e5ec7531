#include "dialog/dialog_hooks.h"

#include "client/ui/qxutils_dialogs.h"
#include "client/velmoapps_common.h"
#include "dialog/file_twitter.h"

#include <QLineEdit>

namespace {

void Missing(const std::string& What) {
  WriteLog(What + " is not part of this build; the action ends as cancelled.", kDialogLogTag);
}

TDialogHooks Defaults() {
  TDialogHooks h;
  h.BindProgress = [](TTarvik&) {
    WriteLog("The progress window is not part of this build; calls run without it.", kDialogLogTag);
  };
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
  h.BrowseDownloadFolder = [] { return BrowseForFolder({}, nullptr, "Download To"); };
  h.FolderDownloadForm = [](const std::string&, const std::string&, const std::string&) {
    Missing("The folder download window");
  };
  h.TwitterForm = [](const std::string& FileName) -> std::optional<std::string> {
    TTwitterForm form;
    form.edFile->setText(QString::fromStdString(FileName));
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    return form.Message();
  };
  h.UpDownLoadFile = [](TOpenSaveDialog&, bool Download, TLockAction, bool GetLink) {
    Missing(std::string(GetLink ? "Sharing from the dialog" : Download ? "Downloading from the dialog"
                                                                       : "Uploading from the dialog"));
  };
  return h;
}

}  // namespace

TDialogHooks& DialogHooks() {
  static TDialogHooks hooks = Defaults();
  return hooks;
}

void ResetDialogHooks() { DialogHooks() = Defaults(); }
