/*
 * Implements the add-in object the host loads and its class factory. OnConnection stores the host
 * application, reads its name and version, and for a recognised application of major version 12 or
 * later connects an event server whose document-open callback runs CheckFileLock. GetCustomUI
 * binds the host's AutoSave switch command to OnMsoToggleCommand, which the host reaches through
 * Invoke by name, and which asks before AutoSave is turned on for a file of the drive. The factory
 * creates the object through CreateAddin and writes or removes the class records and add-in keys.
 */
#include "office/drive_office_addin.h"

#include "office/addin_module.h"
#include "office/addin_registration.h"
#include "office/cloud_markers.h"
#include "office/office_object_model.h"
#include "office/velmodrive_tlb.h"

#include <algorithm>

namespace velmodrive_office {

using hostmodel::S_OK;

namespace {

constexpr const char* kCaption = "Velmo Drive";

// ASCII-only lowering; bytes outside A to Z pass through unchanged.
std::string Lower(std::string Text) {
  for (char& c : Text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Text;
}

// Reads the first two characters as a number: "16.0" gives 16, but "9.0" gives "9.", which is not
// all digits and falls back to 11, as does an empty version.
std::uint8_t MajorVersion(const Variant& Version) {
  const std::string text = Version.IsInt() ? std::to_string(Version.AsInt()) : Version.AsString();
  const std::string head = text.substr(0, 2);
  if (head.empty() || !std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 11;
  return static_cast<std::uint8_t>(std::stoi(head));
}

}  // namespace

bool IsVirtualDriveFile(const std::string& FileName) {
  // Checked in order: drive atom, cache folder, edit folder; a bare file name with no folder fails
  // both folder checks.
  if (cloud_markers::HasDriveAtom(FileName)) return true;
  const std::string folder = cloud_markers::ExtractFileDir(FileName);
  if (folder.empty()) return false;
  if (cloud_markers::IsBelowFolder(folder, cloud_markers::CacheRoot())) return true;
  // A failure while finding the edit folder counts as not below it.
  try {
    return cloud_markers::IsBelowFolder(folder, cloud_markers::EditRoot());
  } catch (...) {
    return false;
  }
}

// Constructor and destructor keep the module's live-object count that LiveObjects reports.
TOfficeAddin::TOfficeAddin() { addin_module::ObjectCreated(); }
TOfficeAddin::~TOfficeAddin() { addin_module::ObjectDestroyed(); }

void TOfficeAddin::Initialize() {
  // File-lock notices are enabled only when "Velmo.Drive" lies beside the module; otherwise
  // CheckFileLock returns at once.
  FCanCheckFileLock = addin_module::FileExists(addin_module::ModuleFolder() + "Velmo.Drive");
}

HRESULT TOfficeAddin::OnConnection(Object Application, hostmodel::ConnectMode, Object, std::vector<Variant>&) {
  try {
    FApp = Application;
    try {
      // An unreadable version falls back to 11, which is below 12, so no event server is
      // connected.
      FAppVersion = MajorVersion(ole::Get(FApp, "Version"));
    } catch (...) {
      FAppVersion = 11;
    }
    // Matched by substring of the lowered name, so "Microsoft Excel" selects atExcel; the first
    // match in the order word, excel, powerpoint wins.
    const std::string name = Lower(ole::GetString(FApp, "Name"));
    bool matched = true;
    if (name.find("word") != std::string::npos) FAppType = atWord;
    else if (name.find("excel") != std::string::npos) FAppType = atExcel;
    else if (name.find("powerpoint") != std::string::npos) FAppType = atPowerPoint;
    else matched = false;
    if (matched && FAppVersion >= 12) {
      // The callback holds a weak pointer, so the server does not keep the add-in alive and a
      // callback arriving after the add-in is gone does nothing. weak_from_this needs the object
      // to be owned by a shared_ptr, as CreateAddin makes it.
      std::weak_ptr<TOfficeAddin> self = weak_from_this();
      auto server = std::make_shared<ole::TApplicationEvents>(
          FAppType == atWord ? ole::TOfficeHost::Word
                             : (FAppType == atExcel ? ole::TOfficeHost::Excel : ole::TOfficeHost::PowerPoint));
      // The type is copied into the callback so that it does not read FAppType later.
      const TAppType type = FAppType;
      server->FOnDocumentOpen = [self, type](ole::TApplicationEvents&, const Object& Document) {
        auto addin = self.lock();
        if (!addin) return;
        if (type == atWord) addin->OnWordDocumentOpen(Document);
        else if (type == atExcel) addin->OnExcelWorkbookOpen(Document);
        else addin->OnPowerPointPresentationOpen(Document);
      };
      (FAppType == atWord ? FWordApp : (FAppType == atExcel ? FExcelApp : FPowerPointApp)) = server;
      server->ConnectToApplication(FApp);
    }
  } catch (...) {
  }
  // Every failure above is swallowed, so a failed connection is never reported to the host.
  return S_OK;
}

HRESULT TOfficeAddin::OnDisconnection(hostmodel::DisconnectMode, std::vector<Variant>&) {
  try {
    // Each server that was created is disconnected; the pointers themselves are kept.
    for (auto* server : {&FWordApp, &FExcelApp, &FPowerPointApp})
      if (*server) (*server)->Disconnect();
  } catch (...) {
    return hostmodel::E_FAIL;
  }
  return S_OK;
}

HRESULT TOfficeAddin::OnAddInsUpdate(std::vector<Variant>&) { return S_OK; }
HRESULT TOfficeAddin::OnStartupComplete(std::vector<Variant>&) { return S_OK; }
HRESULT TOfficeAddin::OnBeginShutdown(std::vector<Variant>&) { return S_OK; }

HRESULT TOfficeAddin::GetCustomUI(std::string_view, std::string* Xml) {
  // Whatever RibbonId is asked for, the XML adds no controls and only binds the built-in
  // "AutoSaveSwitch" command's action to OnMsoToggleCommand.
  if (!Xml) return hostmodel::E_POINTER;
  *Xml = "<customUI xmlns=\"" + std::string(office_model::CustomUINamespace) +
         "\"><commands><command idMso=\"AutoSaveSwitch\" onAction=\"OnMsoToggleCommand\"/></commands></customUI>";
  return S_OK;
}

void TOfficeAddin::OnWordDocumentOpen(const Object& Doc) {
  try {
    // The three open handlers differ only in their parameter; each swallows errors so no exception
    // leaves the event callback.
    CheckFileLock(ole::GetString(Doc, "FullName"));
  } catch (...) {
  }
}

void TOfficeAddin::OnExcelWorkbookOpen(const Object& Wb) {
  try {
    CheckFileLock(ole::GetString(Wb, "FullName"));
  } catch (...) {
  }
}

void TOfficeAddin::OnPowerPointPresentationOpen(const Object& Pres) {
  try {
    CheckFileLock(ole::GetString(Pres, "FullName"));
  } catch (...) {
  }
}

void TOfficeAddin::CheckFileLock(const std::string& FileName) {
  if (!FCanCheckFileLock || !IsVirtualDriveFile(FileName)) return;
  // A file whose attributes cannot be read gets no notice: nothing is known of it.
  const auto attributes = cloud_markers::GetFileAttributes(FileName);
  if (!attributes || (*attributes & cloud_markers::FILE_ATTRIBUTE_READONLY) == 0) return;
  const std::string name = cloud_markers::ExtractFileName(FileName);
  // Attributes 0x101 (read-only and temporary) give the locked-by-another-user text and 0x1 alone
  // gives the permissions text; 0x100 alone never gets here, having failed the read-only test.
  const std::string text =
      (*attributes & cloud_markers::FILE_ATTRIBUTE_TEMPORARY) != 0
          ? "The document " + name + " is open in read-only mode, because it is locked for editing by another user."
          : "The document " + name + " is open in read-only mode, because its cloud location has read-only permissions.";
  // This notice is owned by the active window, unlike ShowMessage, which uses the foreground
  // window.
  auto& desktop = addin_module::Desktop();
  desktop.MessageBox(desktop.ActiveWindow(), text, kCaption, hostmodel::MessageIcon::Information,
                     hostmodel::MessageButtons::Ok, 0);
}

HRESULT TOfficeAddin::OnMsoToggleCommand(const Object&, const Variant& Pressed, Variant& CancelDefault) {
  // Cleared first so that the host's own switch proceeds unless the user answers No.
  CancelDefault = Variant(false);
  try {
    const auto& server = FAppType == atWord ? FWordApp : (FAppType == atExcel ? FExcelApp : FPowerPointApp);
    // No server exists when the application was not recognised or is older than 12; that case ends
    // in E_FAIL through the catch below.
    if (!server || !server->DefaultInterface()) throw ole::EOleError("Application", hostmodel::E_POINTER);
    const char* active =
        FAppType == atWord ? "ActiveDocument" : (FAppType == atExcel ? "ActiveWorkbook" : "ActivePresentation");
    const std::string file = ole::GetString(ole::GetObject(server->DefaultInterface(), active), "FullName");
    // The user is asked only when Pressed is true and the active document's name lies on the drive
    // or below one of its folders.
    if (Pressed.AsBool() && !file.empty() && IsVirtualDriveFile(file)) {
      const auto answer = addin_module::ShowMessage(
          "Switching to AutoSave to OneDrive will prevent future saves to the Velmo Drive for this file.\r\n"
          "Are you sure you want to turn AutoSave on for this file?",
          kCaption, hostmodel::MessageIcon::Question, hostmodel::MessageButtons::YesNo, 1);
      if (answer == hostmodel::MessageResult::No) CancelDefault = Variant(true);
    }
    return S_OK;
  } catch (...) {
    CancelDefault = Variant(false);
    return hostmodel::E_FAIL;
  }
}

HRESULT TOfficeAddin::Invoke(std::string_view Name, hostmodel::InvokeKind Kind, std::vector<Variant>& Args,
                             Variant*) {
  if (Kind != hostmodel::InvokeKind::Method || Lower(std::string(Name)) != "onmsotogglecommand")
    return hostmodel::DISP_E_MEMBERNOTFOUND;
  // The third argument is passed by reference, so the CancelDefault written by OnMsoToggleCommand
  // reaches the caller through Args.
  if (Args.size() < 3) return hostmodel::E_INVALIDARG;
  return OnMsoToggleCommand(Args[0].AsObject(), Args[1], Args[2]);
}

// Exact, case-sensitive comparison, unlike the class id match in GetClassObject.
bool TOfficeAddin::Supports(std::string_view Iid) { return Iid == VelmoDrive_TLB::IID_IOffice64; }

// The object offers no event connections.
HRESULT TOfficeAddin::Advise(std::string_view, std::shared_ptr<hostmodel::IEventSink>, std::uint32_t*) {
  return hostmodel::E_NOINTERFACE;
}

HRESULT TOfficeAddin::Unadvise(std::string_view, std::uint32_t) { return hostmodel::CONNECT_E_NOCONNECTION; }

HRESULT TAutoObjectFactoryEx::CreateInstance(std::shared_ptr<hostmodel::IAddin>* Object) {
  return addin_module::CreateAddin<TOfficeAddin>(Object);
}

// Registering without "Velmo.Drive" beside the module reports success and writes nothing;
// unregistering always removes both sets of records.
bool TAutoObjectFactoryEx::UpdateRegistry(bool Register) {
  using namespace addin_registration;
  // Beside the drive program only: elsewhere there is nothing for it to serve.
  if (Register && !addin_module::FileExists(addin_module::ModuleFolder() + "Velmo.Drive")) return true;
  const TComClass cls{std::string(VelmoDrive_TLB::CLASS_Office64), std::string(VelmoDrive_TLB::ProgID),
                      std::string(VelmoDrive_TLB::Office64Name),   std::string(VelmoDrive_TLB::LIBID_VelmoDrive),
                      std::string(VelmoDrive_TLB::LibName),        std::string(VelmoDrive_TLB::LibVersion),
                      std::string(VelmoDrive_TLB::IID_IOffice64),  std::string(VelmoDrive_TLB::IOffice64Name)};
  const TOfficeAddinKeys keys{{"Word", "Excel", "PowerPoint"},
                              std::string(VelmoDrive_TLB::ProgID),
                              "Velmo Drive add-in for Microsoft Office 64-bit",
                              "Velmo Drive"};
  // The module's own file path is written as the in-process server and the type library's file.
  return UpdateAddinRegistration(cls, keys, addin_module::ModuleFileName(), Register);
}

}  // namespace velmodrive_office
