/*
 * Fills the dialog hooks with lambdas, each of which logs, builds a modal form, presets its fields
 * from the arguments and runs it with exec(). The hooks that return a choice give back the form's
 * Choice() only when the form is accepted, and std::nullopt when it is cancelled. The forms that
 * need a server client get it through action_forms::SharedClient. A local unique_ptr keeps any
 * fallback client alive for exactly as long as the call that made it. Each installer assigns
 * distinct hook members, so calling them in any order fills the same table.
 */
#include "dialog/action_forms.h"

#include "client/tarvik_api.h"
#include "client/velmoapps_common.h"
#include "dialog/action_form_support.h"
#include "dialog/dialog_hooks.h"
#include "dialog/file_comments.h"
#include "dialog/file_fax_form.h"
#include "dialog/file_share_form.h"
#include "dialog/file_share_link.h"
#include "dialog/file_share_mail_form.h"
#include "dialog/html_edit.h"
#include "dialog/html_edit_frame.h"
#include "dialog/item_properties_form.h"

#include <QApplication>
#include <QScreen>

#include <QLineEdit>
#include <QPlainTextEdit>

#include <memory>

void InstallSharingForms(TDialogHooks& Hooks) {
  Hooks.ShareLinkForm = [](const TShareLinkFormArgs& Args) -> std::optional<TShareLinkChoice> {
    WriteLog("The share-link form opens for " + Args.FileList, kDialogLogTag);
    TShareLinkForm form(Args.Owner);
    form.HasFile = Args.HasFile;
    form.HasFolder = Args.HasFolder;
    form.edFiles->setPlainText(QString::fromStdString(Args.FileList));
    // A closed or cancelled form yields no choice, so the caller can tell a cancellation apart
    // from an accepted but empty choice.
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    return form.Choice();
  };
  Hooks.ShareMailForm = [](const std::string& Sender, const std::string& Link) -> std::optional<TShareMailChoice> {
    WriteLog("The e-mail form opens for " + Link, kDialogLogTag);
    // Declared before the form, so it is destroyed after the form, which is handed the client's
    // address.
    std::unique_ptr<TTarvik> own;
    TShareMailForm form(&action_forms::SharedClient(own));
    form.edFrom->setText(QString::fromStdString(Sender));
    form.edLink->setText(QString::fromStdString(Link));
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    return form.Choice();
  };
  Hooks.FaxForm = [](const std::string& FileName) -> std::optional<TFaxChoice> {
    WriteLog("The fax form opens for " + FileName, kDialogLogTag);
    TFaxForm form;
    form.edFiles->setText(QString::fromStdString(FileName));
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    return form.Choice();
  };
  Hooks.ShareForm = [](const std::string& Name, bool AsFolder) -> std::optional<TShareChoice> {
    WriteLog("The share form opens for " + Name, kDialogLogTag);
    std::unique_ptr<TTarvik> own;
    TShareForm form(action_forms::SharedClient(own));
    form.edLink->setText(QString::fromStdString(Name));
    form.AsFolder = AsFolder;
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    return form.Choice();
  };
}

void InstallCommentForms(TDialogHooks& Hooks) {
  Hooks.HtmlEditForm = [](const std::string& Caption) -> std::optional<std::string> {
    WriteLog("The comment editor opens: " + Caption, kDialogLogTag);
    THTMLEditForm form;
    form.setWindowTitle(QString::fromStdString(Caption));
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    // The edited text comes back as HTML. A cancelled editor gives std::nullopt even when text was
    // typed.
    return form.heText->GetHTMLText();
  };
  Hooks.CommentsForm = [](const std::string& FileId, const std::string& FileName) {
    WriteLog("The comments pane opens for " + FileName, kDialogLogTag);
    TCommentsForm form;
    form.FileId = FileId;
    form.FileName = FileName;
    // At the right edge of the work area, as tall as it.
    if (QScreen* screen = QApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      // The pane is 450 pixels wide and as tall as the work area, starting at its top. Its left
      // edge is area.width() - 442, so on a 1920-pixel-wide area it lies at 1478.
      form.setGeometry(area.width() - 450 + 8, area.top(), 450, area.height());
    }
    // The pane's result is ignored. The hook returns only once the pane is closed.
    form.exec();
  };
}

void InstallPropertiesForm(TDialogHooks& Hooks) {
  Hooks.PropertiesForm = [](const std::string& ItemId) {
    WriteLog("The properties window opens for item " + ItemId, kDialogLogTag);
    std::unique_ptr<TTarvik> own;
    TItemPropForm form(action_forms::SharedClient(own));
    form.ItemId = ItemId;
    // ItemId is set before exec(), so it is in place while the modal form runs.
    form.exec();
  };
}

void InstallActionForms(TDialogHooks& Hooks) {
  InstallSharingForms(Hooks);
  // The comment forms build their forms without the shared client.
  InstallCommentForms(Hooks);
  InstallPropertiesForm(Hooks);
}
