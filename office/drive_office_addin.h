// Velmo.Drive.Office, the drive add-in: tells the user why a document of the virtual
// drive (or of the "Velmo Cache" and "Velmo Edit" folders) opened read-only, and asks
// before AutoSave is switched on for such a document.
#pragma once

#include "office/host_model.h"
#include "office/office_app_events.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmodrive_office {

using hostmodel::HRESULT;
using ole::Object;
using ole::Variant;

enum TAppType { atWord, atExcel, atPowerPoint };

class TOfficeAddin : public hostmodel::IAddin, public std::enable_shared_from_this<TOfficeAddin> {
 public:
  TOfficeAddin();
  ~TOfficeAddin() override;

  virtual void Initialize();
  virtual void AfterConstruction() {}

  // IDTExtensibility2
  HRESULT OnConnection(Object Application, hostmodel::ConnectMode Mode, Object AddInInst,
                       std::vector<Variant>& Custom) override;
  HRESULT OnDisconnection(hostmodel::DisconnectMode Mode, std::vector<Variant>& Custom) override;
  HRESULT OnAddInsUpdate(std::vector<Variant>& Custom) override;
  HRESULT OnStartupComplete(std::vector<Variant>& Custom) override;
  HRESULT OnBeginShutdown(std::vector<Variant>& Custom) override;
  // IRibbonExtensibility
  HRESULT GetCustomUI(std::string_view RibbonId, std::string* Xml) override;
  // IOffice64
  HRESULT OnMsoToggleCommand(const Object& Button, const Variant& Pressed, Variant& CancelDefault);
  // IDispatch: "OnMsoToggleCommand" by name, CancelDefault (the third argument) by reference.
  HRESULT Invoke(std::string_view Name, hostmodel::InvokeKind Kind, std::vector<Variant>& Args,
                 Variant* Result) override;
  bool Supports(std::string_view Iid) override;
  HRESULT Advise(std::string_view EventsIid, std::shared_ptr<hostmodel::IEventSink> Sink,
                 std::uint32_t* Cookie) override;
  HRESULT Unadvise(std::string_view EventsIid, std::uint32_t Cookie) override;

  void OnWordDocumentOpen(const Object& Doc);
  void OnExcelWorkbookOpen(const Object& Wb);
  void OnPowerPointPresentationOpen(const Object& Pres);
  void CheckFileLock(const std::string& FileName);

 private:
  Object FApp;
  std::uint8_t FAppVersion = 0;
  std::shared_ptr<ole::TApplicationEvents> FWordApp;
  std::shared_ptr<ole::TApplicationEvents> FExcelApp;
  std::shared_ptr<ole::TApplicationEvents> FPowerPointApp;
  TAppType FAppType = atWord;
  bool FCanCheckFileLock = false;
};

class TAutoObjectFactoryEx : public hostmodel::IClassFactory {
 public:
  HRESULT CreateInstance(std::shared_ptr<hostmodel::IAddin>* Object) override;
  virtual bool UpdateRegistry(bool Register);
};

// Whether FileName counts as a document of the service: on a drive with the drive atom,
// below the user's "Velmo Cache" folder, or below the edit handler's "Velmo Edit" folder.
bool IsVirtualDriveFile(const std::string& FileName);

}  // namespace velmodrive_office
