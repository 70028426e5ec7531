/*
 * Manages the actions add-in object's lifetime with its host. Initialize reads the attachment
 * switch from the encrypted defaults file beside the module. OnConnection then identifies the host
 * from its Name and Version, hooks application events for newer Word, Excel and PowerPoint, and,
 * in Outlook with the switch on, tries to wrap the open inspectors and each new one. A wrapper
 * whose inspector shows a mail item owns a TMailItem10 event server, whose BeforeAttachmentAdd
 * event reaches OnBeforeAttachmentAdd, and that method may cancel the attachment. Callbacks hold
 * only weak references to the add-in. Invoke routes the host's late-bound calls by name, and the
 * class factory creates the object and writes its registration.
 */
#include "office/office_addin.h"

#include "client/aes.h"
#include "office/addin_module.h"
#include "office/addin_registration.h"
#include "office/office_object_model.h"
#include "office/velmo_tlb.h"

#include <QString>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velmo_office {

using namespace office_model;
using hostmodel::S_OK;

namespace {

// Only ASCII letters are folded, so bytes of multi-byte UTF-8 characters pass unchanged.
std::string Lower(std::string Text) {
  for (char& c : Text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Text;
}

// The file's bytes as UTF-8 text: a UTF-16 byte-order mark makes them UTF-16.
std::string AsUtf8(const std::string& Bytes) {
  // The byte order is chosen from the first two bytes: FF FE 41 00 gives the unit 0x0041, "A".
  // Without either mark the bytes are returned as they are.
  const bool le = Bytes.size() >= 2 && Bytes[0] == '\xFF' && Bytes[1] == '\xFE';
  const bool be = Bytes.size() >= 2 && Bytes[0] == '\xFE' && Bytes[1] == '\xFF';
  if (!le && !be) return Bytes;
  std::u16string units;
  // Starting at 2 skips the mark; the i + 1 bound drops a trailing odd byte.
  for (std::size_t i = 2; i + 1 < Bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(Bytes[i]), b = static_cast<unsigned char>(Bytes[i + 1]);
    units += static_cast<char16_t>(le ? (b << 8) | a : (a << 8) | b);
  }
  const QByteArray utf8 = QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size())).toUtf8();
  return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

// The host's major version from its version text: the first two characters as a number,
// 11 when they are none.
std::uint8_t MajorVersion(const Variant& Version) {
  const std::string text = Version.IsInt() ? std::to_string(Version.AsInt()) : Version.AsString();
  // "16.0" gives "16", so 16; the integer 9 gives "9", so 9; "9.0" gives "9." and fails the digit
  // test, so 11.
  const std::string head = text.substr(0, 2);
  if (head.empty() || !std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 11;
  return static_cast<std::uint8_t>(std::stoi(head));
}

}  // namespace

// ---- Defaults file -------------------------------------------------------------------------

std::string ReadDefaultsText(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  // An unreadable file yields empty text, so FirstValueOf finds no value in it.
  if (!in) return {};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The UTF-16 conversion comes before decryption, so the decrypter always receives UTF-8 text.
  return DecryptString(AsUtf8(bytes), DefaultsPassphrase(), ks256);
}

std::string FirstValueOf(const std::string& Text, const std::string& Name) {
  // Only the key is compared without regard to case. Neither key nor value is trimmed, so
  // "SuppressAttachments = 1" matches no name "SuppressAttachments".
  const std::string name = Lower(Name);
  std::size_t start = 0;
  while (start < Text.size()) {
    std::size_t end = Text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = Text.size();
    const std::string line = Text.substr(start, end - start);
    const auto eq = line.find('=');
    // The first '=' splits the line, so a value may itself hold '='.
    if (eq != std::string::npos && Lower(line.substr(0, eq)) == name) return line.substr(eq + 1);
    // A CR LF pair counts as one line end; a lone CR or LF counts as one too.
    start = end + ((end + 1 < Text.size() && Text[end] == '\r' && Text[end + 1] == '\n') ? 2 : 1);
  }
  return {};
}

// ---- Mail-item event server ------------------------------------------------------------------

void TMailItem10::InitServerData() {
  FServerData = {std::string(CLASS_MailItem), std::string(IID__MailItem), std::string(DIID_ItemEvents_10)};
}

void TMailItem10::ConnectTo(Object Intf) {
  // A null Intf is passed through to the base; only a non-null object must offer _MailItem.
  if (Intf && !Intf->Supports(IID__MailItem)) throw ole::EOleError("QueryInterface", hostmodel::E_NOINTERFACE);
  TOleServer::ConnectTo(std::move(Intf));
}

void TMailItem10::Connect() { TOleServer::Connect(); }
void TMailItem10::Disconnect() { TOleServer::Disconnect(); }

void TMailItem10::InvokeEvent(std::int32_t DispId, std::vector<Variant>& Params) {
  // Only BeforeAttachmentAdd with its two parameters (attachment, cancel flag) is handled; other
  // events are ignored.
  if (DispId != DISPID_BeforeAttachmentAdd || Params.size() < 2) return;
  Object attachment = Params[0].AsObject();
  bool cancel = Params[1].AsBool();
  if (FOnBeforeAttachmentAdd) FOnBeforeAttachmentAdd(*this, attachment, cancel);
  // The flag is written back into the parameter so that the host sees a cancel set by the handler.
  Params[1] = Variant(cancel);
}

TOutlookInspectorEx::~TOutlookInspectorEx() {
  if (FMailItem) {
    // A failure to disconnect is swallowed, since no exception may leave a destructor.
    try {
      FMailItem->Disconnect();
    } catch (...) {
    }
    FMailItem.reset();
  }
}

// ---- The add-in object -----------------------------------------------------------------------

TOfficeAddin::TOfficeAddin() { addin_module::ObjectCreated(); }

TOfficeAddin::~TOfficeAddin() {
  try {
    // The inspectors server is released before the wrapper list it feeds.
    FInspectors.reset();
    FInspectorsList.reset();
  } catch (...) {
  }
  addin_module::ObjectDestroyed();
}

void TOfficeAddin::Initialize() {
  FSuppressAttachments = false;
  try {
    const std::string file = addin_module::ModuleFolder() + "Velmo.Default.ini";
    if (!addin_module::FileExists(file)) return;
    // Only the exact value "1" turns refusal on; a missing file, a missing key or any error leaves
    // it off.
    FSuppressAttachments = FirstValueOf(ReadDefaultsText(file), "SuppressAttachments") == "1";
  } catch (...) {
    FSuppressAttachments = false;
  }
}

void TOfficeAddin::AfterConstruction() {
  // OnNewInspector and OnInspectorClose work only while this list exists; OnDisconnection drops
  // it.
  FInspectorsList = std::make_unique<std::vector<std::shared_ptr<TOutlookInspectorEx>>>();
  FInspectors.reset();
}

HRESULT TOfficeAddin::OnConnection(Object Application, hostmodel::ConnectMode, Object, std::vector<Variant>&) {
  try {
    FApp = Application;
    const std::string name = Lower(ole::GetString(FApp, "Name"));
    try {
      // A version that cannot be read counts as 11.
      FAppVersion = MajorVersion(ole::Get(FApp, "Version"));
    } catch (...) {
      FAppVersion = 11;
    }
    // The first host name that matches decides; when none matches, FAppType keeps its earlier
    // value, which starts as atWord.
    if (name.find("word") != std::string::npos) FAppType = atWord;
    else if (name.find("excel") != std::string::npos) FAppType = atExcel;
    else if (name.find("powerpoint") != std::string::npos) FAppType = atPowerPoint;
    else if (name.find("outlook") != std::string::npos) FAppType = atOutlook;
    else if (name.find("access") != std::string::npos) FAppType = atAccess;
    else if (name.find("publisher") != std::string::npos) FAppType = atPublisher;

    // Application events are hooked only for versions above 11.
    if (FAppVersion > 11) {
      // Connected for the host's sake; the actions add-in handles none of their events.
      if (FAppType == atWord) {
        FWordApp = std::make_shared<ole::TApplicationEvents>(ole::TOfficeHost::Word);
        FWordApp->ConnectToApplication(FApp);
      } else if (FAppType == atExcel) {
        FExcelApp = std::make_shared<ole::TApplicationEvents>(ole::TOfficeHost::Excel);
        FExcelApp->ConnectToApplication(FApp);
      } else if (FAppType == atPowerPoint) {
        FPowerPointApp = std::make_shared<ole::TApplicationEvents>(ole::TOfficeHost::PowerPoint);
        FPowerPointApp->ConnectToApplication(FApp);
      }
    }

    // This depends on Initialize having set FSuppressAttachments before connection.
    if (FAppType == atOutlook && FSuppressAttachments) {
      const Object inspectors = ole::GetObject(FApp, "Inspectors");
      FInspectors = TOutlookServer::Create<TOutlookInspectors>(inspectors);
      // The weak reference keeps the handler from owning the add-in; after the add-in is gone the
      // event does nothing.
      std::weak_ptr<TOfficeAddin> self = weak_from_this();
      FInspectors->FOnNewInspector = [self](TOutlookInspectors& Sender, const Object& Inspector) {
        if (auto addin = self.lock()) addin->OnNewInspector(&Sender, Inspector);
      };
      const std::int64_t count = ole::GetInt(inspectors, "Count");
      // The host's collection counts from 1; inspectors already open are passed with no sender.
      for (std::int64_t i = 1; i <= count; ++i)
        OnNewInspector(nullptr, ole::Call(inspectors, "Item", {Variant(i)}).AsObject());
    }
  } catch (...) {
    // The host hears of no error at connection.
  }
  return S_OK;
}

HRESULT TOfficeAddin::OnDisconnection(hostmodel::DisconnectMode, std::vector<Variant>&) {
  try {
    // The inspectors server is disconnected before release so no further events arrive; the
    // application event servers are disconnected but kept.
    if (FInspectors) FInspectors->Disconnect();
    FInspectors.reset();
    FInspectorsList.reset();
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

HRESULT TOfficeAddin::GetCustomUI(std::string_view RibbonId, std::string* Xml) {
  if (!Xml) return hostmodel::E_POINTER;
  try {
    *Xml = BuildCustomUI(RibbonId);
    return S_OK;
  } catch (...) {
    // On failure the caller gets empty XML rather than a partial result.
    Xml->clear();
    return hostmodel::E_FAIL;
  }
}

HRESULT TOfficeAddin::Invoke(std::string_view Name, hostmodel::InvokeKind Kind, std::vector<Variant>& Args,
                             Variant* Result) {
  if (Kind != hostmodel::InvokeKind::Method) return hostmodel::DISP_E_MEMBERNOTFOUND;
  // Names are lowercased first, so "OnAction" and "onaction" both match.
  const std::string name = Lower(std::string(Name));
  if (name == "onaction") {
    // With no arguments OnAction receives a null button.
    return OnAction(Args.empty() ? nullptr : Args[0].AsObject());
  }
  if (name == "onloadimage") {
    Variant image;
    const HRESULT hr = OnLoadImage(Args.empty() ? std::string() : Args[0].AsString(), &image);
    // The image is copied only when the caller asked for a result; the HRESULT is returned either
    // way.
    if (Result) *Result = image;
    return hr;
  }
  return hostmodel::DISP_E_MEMBERNOTFOUND;
}

// Only IOffice is claimed.
bool TOfficeAddin::Supports(std::string_view Iid) { return Iid == Velmo_TLB::IID_IOffice; }

HRESULT TOfficeAddin::Advise(std::string_view, std::shared_ptr<hostmodel::IEventSink>, std::uint32_t*) {
  // The add-in offers no event interfaces, so every subscription is refused.
  return hostmodel::E_NOINTERFACE;
}

HRESULT TOfficeAddin::Unadvise(std::string_view, std::uint32_t) { return hostmodel::CONNECT_E_NOCONNECTION; }

// ---- Outlook events ------------------------------------------------------------------------

void TOfficeAddin::OnNewInspector(TOutlookInspectors*, const Object& Inspector) {
  try {
    // The wrapper is made even without a mail item, so that its close event still removes it from
    // the list.
    auto wrapper = TOutlookServer::Create<TOutlookInspectorEx>(Inspector);
    std::weak_ptr<TOfficeAddin> self = weak_from_this();
    wrapper->FOnClose = [self](TOutlookInspector& Sender) {
      if (auto addin = self.lock()) addin->OnInspectorClose(Sender);
    };
    if (FAppType == atOutlook && FSuppressAttachments) {
      const Object item = ole::Get(Inspector, "CurrentItem").AsObject();
      // Only a current item offering _MailItem gets an attachment watcher.
      if (item && item->Supports(IID__MailItem)) {
        auto mail = std::make_shared<TMailItem10>();
        wrapper->FMailItem = mail;
        mail->FOnBeforeAttachmentAdd = [self](TMailItem10& Sender, const Object& Attachment, bool& Cancel) {
          if (auto addin = self.lock()) addin->OnBeforeAttachmentAdd(Sender, Attachment, Cancel);
        };
        mail->ConnectTo(item);
      }
    }
    // After disconnection the list is gone and the wrapper is released at once.
    if (FInspectorsList) FInspectorsList->push_back(std::move(wrapper));
  } catch (...) {
    // An inspector that cannot be watched is left alone.
  }
}

void TOfficeAddin::OnInspectorClose(TOutlookInspector& Sender) {
  if (!FInspectorsList) return;
  auto& list = *FInspectorsList;
  // Wrappers are matched by object identity with the sender.
  const auto found = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w.get() == &Sender; });
  // The wrapper is freed here, or after this event when the event still holds it.
  if (found != list.end()) list.erase(found);
}

void TOfficeAddin::OnBeforeAttachmentAdd(TMailItem10&, const Object& Attachment, bool& Cancel) {
  if (!FSuppressAttachments) return;
  try {
    // The attachment is refused only when every check passes: attached by value, with a file name,
    // no content id and a temporary file path.
    if (ole::GetInt(Attachment, "Type") != olByValue) return;
    if (ole::GetString(Attachment, "FileName").empty()) return;
    std::string contentId;
    try {
      const Object accessor = ole::GetObject(Attachment, "PropertyAccessor");
      contentId = ole::Call(accessor, "GetProperty", {Variant(std::string(PR_ATTACH_CONTENT_ID))}).AsString();
    } catch (...) {
      contentId.clear();  // an attachment without the property has no content id
    }
    if (!contentId.empty()) return;  // a picture in the body
    if (ole::Call(Attachment, "GetTemporaryFilePath").AsString().empty()) return;
  } catch (...) {
    return;  // what cannot be read is not refused
  }
  addin_module::ShowMessage(
      "File attachments are not allowed, according to sharing policies.\r\n"
      "Please use some of the Velmo Secure Share options.",
      "Velmo Actions", hostmodel::MessageIcon::Information);
  Cancel = true;
}

// ---- Class factory and registration -------------------------------------------------------

HRESULT TAutoObjectFactoryEx::CreateInstance(std::shared_ptr<hostmodel::IAddin>* Object) {
  // Object creation goes through the module helper.
  return addin_module::CreateAddin<TOfficeAddin>(Object);
}

bool TAutoObjectFactoryEx::UpdateRegistry(bool Register) {
  using namespace addin_registration;
  const TComClass cls{std::string(Velmo_TLB::CLASS_Office), std::string(Velmo_TLB::ProgID),
                      std::string(Velmo_TLB::OfficeHelp),  std::string(Velmo_TLB::LIBID_Velmo),
                      std::string(Velmo_TLB::LibName),     std::string(Velmo_TLB::LibVersion),
                      std::string(Velmo_TLB::IID_IOffice), std::string(Velmo_TLB::IOfficeName)};
  // The registration covers six hosts under the same ProgID.
  const TOfficeAddinKeys keys{{"Word", "Excel", "PowerPoint", "Outlook", "Access", "Publisher"},
                              std::string(Velmo_TLB::ProgID),
                              "Velmo Actions add-in for Microsoft Office",
                              "Velmo Actions"};
  return UpdateAddinRegistration(cls, keys, addin_module::ModuleFileName(), Register);
}

}  // namespace velmo_office
