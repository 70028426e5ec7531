// Where Velmo.Dialog reaches the windows that live in other units of the program: the
// progress window of the client's calls, the forms of the action verbs (sharing, e-mail,
// fax, comments, properties, folder download) and the open/save dialog's transfers.
//
// Each hook has a default. The progress, form and transfer hooks that no unit has
// installed yet write one log line that names what is missing and answer "cancelled", so
// a verb whose form is missing ends as if the user had cancelled it. A unit that brings
// the real window installs its hook at start:
//
//   DialogHooks().ShareLinkForm = [](const TShareLinkFormArgs& a) { ... run the form ... };
//
// All hooks run on the main thread.
#pragma once

#include "client/tarvik_api_transfer_types.h"

#include <functional>
#include <optional>
#include <string>

class TTarvik;
class TOpenSaveDialog;
class QWidget;

// What the share-link form hands back on OK.
struct TShareLinkChoice {
  std::string Days, Hours, Minutes, DownloadLimit;  // as typed; a non-number counts as 0
  std::string Password;
  std::string RecipientName, RecipientEmail, Purpose;
  bool ShortLinks = false;
  bool DropFolder = false;
};
struct TShareLinkFormArgs {
  bool HasFile = false;
  bool HasFolder = false;
  std::string FileList;  // the names shown, each followed by "\r\n" when there are several
  QWidget* Owner = nullptr;
};

// The e-mail form's fields on OK.
struct TShareMailChoice {
  std::string Recipient;  // the address the form took from its recipient field (ExtractEmail)
  bool ShortLinks = false;
  std::string Password;
  std::string Minutes, Hours, Days;
  std::string MessageText;
  std::string SenderName;
};

struct TFaxChoice {
  std::string Recipients;
  std::string FaxHeader;
};

// The share form's choice on OK.
struct TShareChoice {
  std::string GroupId;
  std::string UserId;
  std::string Comment;
  bool Subfolders = false;
};

struct TDialogHooks {
  // Binds the client's OnStarted, OnExecuted and OnStatus to a progress window.
  std::function<void(TTarvik& Client)> BindProgress;

  // ---- Verb forms (modal; nullopt when cancelled) --------------------------------------
  std::function<std::optional<TShareLinkChoice>(const TShareLinkFormArgs& Args)> ShareLinkForm;
  std::function<std::optional<TShareMailChoice>(const std::string& Sender, const std::string& Link)>
      ShareMailForm;
  std::function<std::optional<TFaxChoice>(const std::string& FileName)> FaxForm;
  // The HTML editor for one comment: the HTML text on OK.
  std::function<std::optional<std::string>(const std::string& Caption)> HtmlEditForm;
  // The comments pane, placed at the right edge of the work area; does its own server work.
  std::function<void(const std::string& FileId, const std::string& FileName)> CommentsForm;
  std::function<std::optional<TShareChoice>(const std::string& Name, bool AsFolder)> ShareForm;
  std::function<void(const std::string& ItemId)> PropertiesForm;
  // Asks for the download's target folder ("Download To"); empty when cancelled.
  std::function<std::string()> BrowseDownloadFolder;
  std::function<void(const std::string& Destination, const std::string& FolderName,
                     const std::string& FolderId)>
      FolderDownloadForm;
  // The Twitter form: the message on Send.
  std::function<std::optional<std::string>(const std::string& FileName)> TwitterForm;

  // ---- The open/save dialog's transfers -------------------------------------------------
  // Download, upload and share of the selection; a folder row never reaches it.
  std::function<void(TOpenSaveDialog& Dialog, bool Download, TLockAction LockAction, bool GetLink)>
      UpDownLoadFile;
  // The download's target folder when the caller is unknown ("Select Folder", proposing
  // the documents folder); empty when cancelled.
  std::function<std::string(QWidget* Owner)> BrowseTargetFolder;
  // The local file to upload when none is known ("Open file to upload"); empty when
  // cancelled.
  std::function<std::string(QWidget* Owner)> ChooseFileToUpload;
};

// The program's hooks, with the defaults described above.
TDialogHooks& DialogHooks();
// Puts every hook back to its default (tests).
void ResetDialogHooks();

// The log tag of the dialog program.
inline constexpr const char* kDialogLogTag = "dialog";
