// The LibreOffice extension's components. A protocol handler for "vnd.velmo.office:<id>"
// commands (the menu and toolbar entries of Addons.xcu, one per ribbon button of the
// actions add-in). Each frame of Writer, Calc or Impress gets its own add-in object of
// the registered Velmo.Office module, connected to the frame's document through the host
// model; a command is that add-in's OnAction for the control <id>. And the job that
// hands each document's opening to the drive add-in (drive_open_job.cpp). Add-in modules
// are found through their registration records (lo_addin_modules.h).
#include "office/libreoffice/drive_open_job.h"
#include "office/libreoffice/lo_addin_modules.h"
#include "office/libreoffice/lo_host_model.h"
#include "office/velmo_addin_entry.h"
#include "office/velmo_tlb.h"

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

#include <memory>

namespace velmo_lo {
namespace {

using namespace css;

constexpr char kImplementationName[] = "org.velmo.office.ActionsHandler";
constexpr char kProtocol[] = "vnd.velmo.office:";

std::string Utf8(const OUString& Text) { return OUStringToOString(Text, RTL_TEXTENCODING_UTF8).getStr(); }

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
    FModule->SetHostDesktop(&FDesktop);  // the module's desktop is this frame's for the command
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
    const std::string file = RegisteredModule(std::string(Velmo_TLB::ProgID), ApplicationName(kind));
    if (file.empty()) return nullptr;
    FModule = LoadModule(file);
    if (!FModule) return nullptr;
    FModule->SetHostDesktop(&FDesktop);
    auto addin = CreateAddin(*FModule, std::string(Velmo_TLB::CLASS_Office));
    if (!addin) return nullptr;
    std::vector<hostmodel::Variant> custom;
    const uno::Reference<frame::XFrame> frame = FFrame;
    addin->OnConnection(MakeApplication([frame] { return frame; }, kind), hostmodel::ext_cm_AfterStartup, nullptr,
                        custom);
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
    {CreateDriveOpenJob, DriveOpenJobName, DriveOpenJobServices, cppu::createSingleComponentFactory, nullptr, 0},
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
