// The LibreOffice extension's component: a protocol handler for "vnd.velmo.office:<id>"
// commands (the menu and toolbar entries of Addons.xcu, one per ribbon button of the
// actions add-in). Each frame of Writer, Calc or Impress gets its own add-in object of
// the registered Velmo.Office module, connected to the frame's document through the host
// model; a command is that add-in's OnAction for the control <id>.
//
// The module is found as an office application finds its add-ins: the host's add-in key
// "Software\Microsoft\Office\<Word|Excel|PowerPoint>\Addins\Velmo.Office" with
// LoadBehavior 3, and the class's InprocServer32, in the user's hive before the machine's.
#include "office/libreoffice/lo_host_model.h"
#include "office/velmo_addin_entry.h"
#include "office/velmo_tlb.h"

#include "platform/registry.h"

#include <com/sun/star/frame/DispatchDescriptor.hpp>
#include <com/sun/star/frame/XDispatch.hpp>
#include <com/sun/star/frame/XDispatchProvider.hpp>
#include <com/sun/star/frame/XStatusListener.hpp>
#include <com/sun/star/lang/XInitialization.hpp>
#include <com/sun/star/lang/XServiceInfo.hpp>
#include <com/sun/star/lang/XSingleComponentFactory.hpp>
#include <com/sun/star/util/URL.hpp>
#include <cppuhelper/factory.hxx>
#include <cppuhelper/implbase4.hxx>
#include <cppuhelper/implementationentry.hxx>
#include <cppuhelper/supportsservice.hxx>
#include <uno/lbnames.h>

#include <dlfcn.h>
#include <map>
#include <memory>

namespace velmo_lo {
namespace {

using namespace css;

constexpr char kImplementationName[] = "org.velmo.office.ActionsHandler";
constexpr char kProtocol[] = "vnd.velmo.office:";

std::string Utf8(const OUString& Text) { return OUStringToOString(Text, RTL_TEXTENCODING_UTF8).getStr(); }

// The registered module file for the host application App, or "" when the add-in is not
// registered (or not to be loaded) for it.
std::string RegisteredModule(const std::string& App) {
  const std::string progId(Velmo_TLB::ProgID);
  bool enabled = false;
  for (const auto hive : {platform::Registry::CurrentUser, platform::Registry::LocalMachine}) {
    platform::Registry reg(hive);
    if (reg.open_key_read_only("\\Software\\Microsoft\\Office\\" + App + "\\Addins\\" + progId) &&
        reg.read_dword("LoadBehavior") == 3u) {
      enabled = true;
      break;
    }
  }
  if (!enabled) return {};
  for (const auto hive : {platform::Registry::CurrentUser, platform::Registry::LocalMachine}) {
    platform::Registry reg(hive);
    if (!reg.open_key_read_only("\\Software\\Classes\\" + progId + "\\Clsid")) continue;
    const auto clsid = reg.read_string("");
    if (!clsid || !reg.open_key_read_only("\\Software\\Classes\\CLSID\\" + *clsid + "\\InprocServer32")) continue;
    if (const auto file = reg.read_string(""); file && !file->empty()) return *file;
  }
  return {};
}

// A loaded add-in module, kept for the life of the process.
struct TModule {
  TDllGetClassObject GetClassObject = nullptr;
  TDllSetHostDesktop SetHostDesktop = nullptr;
};

TModule* LoadModule(const std::string& File) {
  static std::map<std::string, TModule> loaded;
  if (const auto found = loaded.find(File); found != loaded.end()) return &found->second;
  void* handle = ::dlopen(File.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  TModule m;
  m.GetClassObject = reinterpret_cast<TDllGetClassObject>(::dlsym(handle, "DllGetClassObject"));
  m.SetHostDesktop = reinterpret_cast<TDllSetHostDesktop>(::dlsym(handle, "DllSetHostDesktop"));
  if (!m.GetClassObject || !m.SetHostDesktop) return nullptr;
  return &(loaded[File] = m);
}

uno::Sequence<OUString> ServiceNames() {
  uno::Sequence<OUString> names(1);
  names.getArray()[0] = "com.sun.star.frame.ProtocolHandler";
  return names;
}

class TActionsHandler
    : public cppu::WeakImplHelper4<frame::XDispatchProvider, frame::XDispatch, lang::XInitialization, lang::XServiceInfo> {
 public:
  explicit TActionsHandler(uno::Reference<uno::XComponentContext> Context)
      : FContext(std::move(Context)), FDesktop(FContext) {}

  ~TActionsHandler() override {
    if (FAddin) {
      std::vector<hostmodel::Variant> custom;
      FAddin->OnDisconnection(hostmodel::ext_dm_UserClosed, custom);
    }
    if (FModule) FModule->SetHostDesktop(nullptr);
  }

  // XInitialization: the frame the handler serves.
  void SAL_CALL initialize(const uno::Sequence<uno::Any>& Arguments) override {
    for (const auto& a : Arguments) {
      uno::Reference<frame::XFrame> frame(a, uno::UNO_QUERY);
      if (frame.is()) FFrame = frame;
    }
  }

  // XDispatchProvider
  uno::Reference<frame::XDispatch> SAL_CALL queryDispatch(const util::URL& URL, const OUString&, sal_Int32) override {
    if (URL.Protocol == kProtocol) return this;
    return {};
  }
  uno::Sequence<uno::Reference<frame::XDispatch>> SAL_CALL
  queryDispatches(const uno::Sequence<frame::DispatchDescriptor>& Requests) override {
    uno::Sequence<uno::Reference<frame::XDispatch>> result(Requests.getLength());
    auto* out = result.getArray();
    for (sal_Int32 i = 0; i < Requests.getLength(); ++i)
      out[i] = queryDispatch(Requests[i].FeatureURL, Requests[i].FrameName, Requests[i].SearchFlags);
    return result;
  }

  // XDispatch: the command is the ribbon control's id.
  void SAL_CALL dispatch(const util::URL& URL, const uno::Sequence<beans::PropertyValue>&) override {
    if (URL.Protocol != kProtocol) return;
    auto addin = Addin();
    if (!addin) return;
    FDesktop.SetFrame(FFrame);
    std::vector<hostmodel::Variant> args{hostmodel::Variant(MakeControl(Utf8(URL.Path)))};
    addin->Invoke("OnAction", hostmodel::InvokeKind::Method, args, nullptr);
  }
  void SAL_CALL addStatusListener(const uno::Reference<frame::XStatusListener>&, const util::URL&) override {}
  void SAL_CALL removeStatusListener(const uno::Reference<frame::XStatusListener>&, const util::URL&) override {}

  // XServiceInfo
  OUString SAL_CALL getImplementationName() override { return kImplementationName; }
  sal_Bool SAL_CALL supportsService(const OUString& Name) override { return cppu::supportsService(this, Name); }
  uno::Sequence<OUString> SAL_CALL getSupportedServiceNames() override { return ServiceNames(); }

 private:
  // The add-in object of this frame, created and connected on first use.
  std::shared_ptr<hostmodel::IAddin> Addin() {
    if (FAddin || FTried) return FAddin;
    FTried = true;
    const THostKind kind = HostKindOf(FFrame);
    if (kind == THostKind::None) return nullptr;
    const std::string file = RegisteredModule(ApplicationName(kind));
    if (file.empty()) return nullptr;
    FModule = LoadModule(file);
    if (!FModule) return nullptr;
    FModule->SetHostDesktop(&FDesktop);
    hostmodel::IClassFactory* factory = nullptr;
    if (hostmodel::Failed(FModule->GetClassObject(std::string(Velmo_TLB::CLASS_Office).c_str(), &factory)) || !factory)
      return nullptr;
    std::shared_ptr<hostmodel::IAddin> addin;
    if (hostmodel::Failed(factory->CreateInstance(&addin)) || !addin) return nullptr;
    std::vector<hostmodel::Variant> custom;
    addin->OnConnection(MakeApplication(FFrame, kind), hostmodel::ext_cm_AfterStartup, nullptr, custom);
    FAddin = addin;
    return FAddin;
  }

  uno::Reference<uno::XComponentContext> FContext;
  uno::Reference<frame::XFrame> FFrame;
  TLODesktop FDesktop;
  TModule* FModule = nullptr;
  std::shared_ptr<hostmodel::IAddin> FAddin;
  bool FTried = false;
};

uno::Reference<uno::XInterface> SAL_CALL CreateHandler(const uno::Reference<uno::XComponentContext>& Context) {
  return static_cast<cppu::OWeakObject*>(new TActionsHandler(Context));
}

OUString SAL_CALL ImplementationName() { return kImplementationName; }

const cppu::ImplementationEntry kEntries[] = {
    {CreateHandler, ImplementationName, ServiceNames, cppu::createSingleComponentFactory, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0}};

}  // namespace
}  // namespace velmo_lo

extern "C" SAL_DLLPUBLIC_EXPORT void* SAL_CALL component_getFactory(const char* ImplementationName, void* ServiceManager,
                                                                     void* Registry) {
  return cppu::component_getFactoryHelper(ImplementationName, ServiceManager, Registry, velmo_lo::kEntries);
}

extern "C" SAL_DLLPUBLIC_EXPORT void SAL_CALL component_getImplementationEnvironment(const char** EnvTypeName,
                                                                                    void**) {
  *EnvTypeName = CPPU_CURRENT_LANGUAGE_BINDING_NAME;
}
