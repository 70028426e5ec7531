// Velmo.Office, the actions add-in: the add-in object that the host creates through the
// module's class factory, its Outlook inspector wrappers and mail-item event server.
//
// The add-in gives every host a ribbon whose buttons start Velmo.Dialog and the
// mail-backup tool (office_addin_ribbon.cpp, office_addin_actions.cpp) and, in Outlook,
// refuses file attachments when the defaults file beside the module asks for it.
// Everything runs on the host's main thread; no error leaves a call into the host.
#pragma once

#include "office/host_model.h"
#include "office/office_app_events.h"
#include "office/outlook_events.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmo_office {

using hostmodel::HRESULT;

// The host; the ordinal is also the host digit of Velmo.Dialog's command lines.
enum TAppType { atWord, atExcel, atPowerPoint, atOutlook, caOutlookExpress, atAccess, atPublisher };

class TMailItem10 : public ole::TOleServer {
 public:
  using TBeforeAttachmentAddEvent = std::function<void(TMailItem10& Sender, const Object& Attachment, bool& Cancel)>;
  TBeforeAttachmentAddEvent FOnBeforeAttachmentAdd;

  // Holds Intf queried as _MailItem; EOleError when it is none.
  void ConnectTo(Object Intf) override;
  void Connect() override;
  void Disconnect() override;

 protected:
  void InitServerData() override;
  void InvokeEvent(std::int32_t DispId, std::vector<Variant>& Params) override;
};

class TOutlookInspectorEx : public TOutlookInspector {
 public:
  ~TOutlookInspectorEx() override;
  std::shared_ptr<TMailItem10> FMailItem;  // owned
};

class TOfficeAddin : public hostmodel::IAddin, public std::enable_shared_from_this<TOfficeAddin> {
 public:
  TOfficeAddin();
  ~TOfficeAddin() override;

  virtual void Initialize();
  virtual void AfterConstruction();

  // IDTExtensibility2
  HRESULT OnConnection(Object Application, hostmodel::ConnectMode Mode, Object AddInInst,
                       std::vector<Variant>& Custom) override;
  HRESULT OnDisconnection(hostmodel::DisconnectMode Mode, std::vector<Variant>& Custom) override;
  HRESULT OnAddInsUpdate(std::vector<Variant>& Custom) override;
  HRESULT OnStartupComplete(std::vector<Variant>& Custom) override;
  HRESULT OnBeginShutdown(std::vector<Variant>& Custom) override;
  // IRibbonExtensibility
  HRESULT GetCustomUI(std::string_view RibbonId, std::string* Xml) override;
  // IOffice
  HRESULT OnAction(const Object& Button);
  HRESULT OnLoadImage(const std::string& ImageName, Variant* Image);
  // IDispatch: "OnAction" and "OnLoadImage" by name.
  HRESULT Invoke(std::string_view Name, hostmodel::InvokeKind Kind, std::vector<Variant>& Args,
                 Variant* Result) override;
  bool Supports(std::string_view Iid) override;
  HRESULT Advise(std::string_view EventsIid, std::shared_ptr<hostmodel::IEventSink> Sink,
                 std::uint32_t* Cookie) override;
  HRESULT Unadvise(std::string_view EventsIid, std::uint32_t Cookie) override;

  // Outlook events.
  void OnNewInspector(TOutlookInspectors* Sender, const Object& Inspector);
  void OnInspectorClose(TOutlookInspector& Sender);
  void OnBeforeAttachmentAdd(TMailItem10& Sender, const Object& Attachment, bool& Cancel);

  // The ribbon XML for RibbonId (throws on error).
  std::string BuildCustomUI(std::string_view RibbonId) const;

 private:
  // Actions of the ribbon's buttons (office_addin_actions.cpp).
  void OpenFromCloud();
  void SaveToCloud();
  void LockCloudFile();
  void ShowCloudComments();
  void LockOrComment(bool Lock);
  void ShareFromCloud(bool Upload);
  void BackupMail();
  std::string GetActiveDocumentPath();
  std::string AppTypeArg() const;
  void StartDialog(const std::vector<std::string>& Params);

  Object FApp;
  std::uint8_t FAppVersion = 0;
  std::shared_ptr<ole::TApplicationEvents> FWordApp;
  std::shared_ptr<ole::TApplicationEvents> FExcelApp;
  std::shared_ptr<ole::TApplicationEvents> FPowerPointApp;
  TAppType FAppType = atWord;
  std::shared_ptr<TOutlookInspectors> FInspectors;
  std::unique_ptr<std::vector<std::shared_ptr<TOutlookInspectorEx>>> FInspectorsList;
  bool FSuppressAttachments = false;
};

// The class factory of Office: creates TOfficeAddin objects, and writes or removes the
// module's registration records.
class TAutoObjectFactoryEx : public hostmodel::IClassFactory {
 public:
  HRESULT CreateInstance(std::shared_ptr<hostmodel::IAddin>* Object) override;
  // False when nothing could be written.
  virtual bool UpdateRegistry(bool Register);
};

// ---- Helpers of the actions, public for their own sake --------------------------------

// A mail subject as a file name: blanks and the characters no file name may hold shrink
// to single blanks, "Untitled" when nothing is left.
std::string SafeFileName(const std::string& Text);

struct TCloudFileInfo {
  bool Found = false;
  std::string RemotePath;
  std::string RemoteId;
};
// Where a local file lives on the service: below the user's "Velmo Cache" folder (a
// remote path, no id), on a mounted drive (path below the drive, file index as id), or
// in the temporary cache list (an id only).
TCloudFileInfo GetCloudFileInfo(const std::string& FileName);

// The value of the first line "Name=value" in Text (name without regard to case); empty
// when there is none.
std::string FirstValueOf(const std::string& Text, const std::string& Name);
// The text of a defaults file as UTF-8, after its decryption; empty on any failure.
std::string ReadDefaultsText(const std::string& FileName);

}  // namespace velmo_office
