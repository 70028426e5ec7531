// The ribbon of the actions add-in: the XML each host, ribbon and version gets, and the
// buttons' images.
#include "office/addin_module.h"
#include "office/addin_images.h"
#include "office/office_addin.h"
#include "office/office_object_model.h"

namespace velmo_office {
namespace {

// Every ribbon XML line ends in CR LF.
constexpr const char* kEol = "\r\n";

// Attribute texts of one ribbon button; Button writes them into the XML as they stand, with no
// escaping, so none may hold a quote or an angle bracket.
struct TButton {
  const char* Id;
  const char* Image;
  const char* Label;
  const char* Screentip;
  const char* Supertip;
};

constexpr TButton kFileOpen{"Velmo.FileOpen", "CloudFileOpen", "Open", "Velmo Actions", "Open file from cloud"};
constexpr TButton kFileSave{"Velmo.FileSave", "CloudFileSave", "Save", "Velmo Actions", "Save file to cloud"};
constexpr TButton kFileLock{"Velmo.FileLock", "CloudFileLock", "Locking", "Velmo Locking", "Lock or unlock cloud file"};
constexpr TButton kFileComments{"Velmo.FileComments", "CloudFileComments", "Comments", "Velmo Comments",
                                "Cloud file comments"};
// Uses the same control id as kFileSave, so OnAction receives the same id for both; only the
// supertip differs.
constexpr TButton kMailSave{"Velmo.FileSave", "CloudFileSave", "Save", "Velmo Actions", "Save message to cloud"};
constexpr TButton kMailBackup{"Velmo.MailBackup", "CloudMailBackup", "Backup", "Velmo Actions", "Backup mail to cloud"};
constexpr TButton kFileShare{"Velmo.FileShare", "CloudFileShare", "Share from cloud", "Share from cloud",
                             "Attach cloud file(s) or insert share link(s)"};
constexpr TButton kFileUpload{"Velmo.FileUpload", "CloudFileUpload", "Upload file and share", "Upload file and share",
                              "Upload a file to cloud and insert share link"};
// The same image and texts as the share and upload buttons, under ids of their own.
constexpr TButton kFileShareInline{"Velmo.FileShare.Inline", kFileShare.Image, kFileShare.Label, kFileShare.Screentip,
                                   kFileShare.Supertip};
constexpr TButton kFileUploadInline{"Velmo.FileUpload.Inline", kFileUpload.Image, kFileUpload.Label,
                                    kFileUpload.Screentip, kFileUpload.Supertip};

// Large only adds the size attribute after the id; every button sends its presses to OnAction and
// names its image for the loadImage callback.
std::string Button(const TButton& B, bool Large) {
  std::string xml = "<button id=\"" + std::string(B.Id) + "\"";
  if (Large) xml += " size=\"large\"";
  xml += " label=\"" + std::string(B.Label) + "\" screentip=\"" + B.Screentip + "\" supertip=\"" + B.Supertip +
         "\" image=\"" + B.Image + "\" onAction=\"OnAction\"/>" + kEol;
  return xml;
}

// A group of the share and upload pair as small buttons under GroupId, with a fixed label and
// screentip.
std::string ShareGroup(const char* GroupId, const TButton& Share, const TButton& Upload) {
  return std::string("<group id=\"") + GroupId +
         "\" label=\"Velmo Secure Share\" screentip=\"Share securely from cloud\">" + kEol + Button(Share, false) +
         Button(Upload, false) + "</group>" + kEol;
}

}  // namespace

// Outlook is recognised by "Outlook" anywhere in the ribbon id; the compose ribbon is matched
// exactly, and every other id, other Outlook ribbons included, gets the custom tab.
std::string TOfficeAddin::BuildCustomUI(std::string_view RibbonId) const {
  const bool outlook = RibbonId.find("Outlook") != std::string_view::npos;
  std::string body = std::string("<tabs>") + kEol;
  // The compose window gets only the share group, placed inside the built-in new-message tab, with
  // no custom tab.
  if (RibbonId == "Microsoft.Outlook.Mail.Compose") {
    body += std::string("<tab idMso=\"TabNewMailMessage\">") + kEol + ShareGroup("CloudGroup", kFileShare, kFileUpload) +
            "</tab>" + kEol;
    body += std::string("</tabs>") + kEol;
  } else {
    // Host version 15 gets the upper-case tab label; every other version gets the mixed-case one.
    body += std::string("<tab id=\"CloudTab\" label=\"") + (FAppVersion == 15 ? "VELMO ACTIONS" : "Velmo Actions") +
            "\">" + kEol;
    body += std::string("<group id=\"CloudGroup\" label=\"Velmo Actions\">") + kEol;
    body += Button(kFileOpen, true);
    if (outlook) {
      body += Button(kMailSave, true);
      // The backup button appears only while a file of that name sits in the module's folder,
      // checked each time the XML is built.
      if (addin_module::FileExists(addin_module::ModuleFolder() + "Velmo.MailBackup")) body += Button(kMailBackup, true);
    } else {
      body += Button(kFileSave, true);
      // Lock and comments appear only for Word, Excel or PowerPoint above version 12; for example,
      // Excel 12 gets open and save, while Excel 16 gets all four buttons.
      if ((FAppType == atWord || FAppType == atExcel || FAppType == atPowerPoint) && FAppVersion > 12) {
        body += Button(kFileLock, true);
        body += Button(kFileComments, true);
      }
    }
    body += std::string("</group>") + kEol + "</tab>" + kEol + "</tabs>" + kEol;
    // Outlook above version 14 also gets the share group, with the inline ids, in the message tab
    // of the compose tools contextual set.
    if (outlook && FAppVersion > 14) {
      body += std::string("<contextualTabs>") + kEol + "<tabSet idMso=\"TabComposeTools\">" + kEol +
              "<tab idMso=\"TabMessage\">" + kEol + ShareGroup("CloudGroupInline", kFileShareInline, kFileUploadInline) +
              "</tab>" + kEol + "</tabSet>" + kEol + "</contextualTabs>" + kEol;
    }
  }
  // Wraps the body in the customUI root, whose loadImage attribute names OnLoadImage as the
  // callback for each button's image name.
  return "<customUI xmlns=\"" + std::string(office_model::CustomUINamespace) + "\" loadImage=\"OnLoadImage\">" +
         kEol + "<ribbon>" + kEol + body + "</ribbon>" + kEol + "</customUI>" + kEol;
}

// Always answers S_OK: Image is emptied first and stays empty when the name is unknown or the
// lookup throws, so an unknown image gives an empty variant rather than an error.
HRESULT TOfficeAddin::OnLoadImage(const std::string& ImageName, Variant* Image) {
  if (Image) *Image = Variant();
  try {
    const auto* bytes = addin_images::FindImage(ImageName);
    if (bytes && Image) *Image = Variant(*bytes);
  } catch (...) {
  }
  return hostmodel::S_OK;
}

}  // namespace velmo_office
