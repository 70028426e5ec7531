/*
 * Turns LibreOffice's document-load job into the drive add-in's document-open event. execute reads
 * the event name and the model from the job's Environment argument, ignores anything but OnLoad,
 * and classifies the model's frame as Writer, Calc or Impress. DriveHost loads and connects one
 * add-in per kind on first need and keeps it for the process. execute then points that host's
 * Frame and desktop at the new frame before raising the kind's open event, so the add-in sees the
 * loaded document as active and its boxes sit on that window.
 */
#include "office/libreoffice/drive_open_job.h"

#include "office/libreoffice/lo_addin_modules.h"
#include "office/libreoffice/lo_host_model.h"
#include "office/office_object_model.h"
#include "office/velmodrive_tlb.h"

#include <com/sun/star/beans/NamedValue.hpp>
#include <com/sun/star/frame/XController.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/lang/XServiceInfo.hpp>
#include <com/sun/star/task/XJob.hpp>
#include <cppuhelper/implbase2.hxx>
#include <cppuhelper/supportsservice.hxx>

#include <map>

namespace velmo_lo {
namespace {

using namespace css;

constexpr char kJobName[] = "org.velmo.office.DriveOpenJob";

// One drive add-in object per host kind for the whole office, as one office application
// process has one; its active document is the frame last opened.
struct TDriveHost {
  // The application object reads this on each call to find its active document; it is empty until
  // execute sets it, including while OnConnection runs.
  uno::Reference<frame::XFrame> Frame;
  std::unique_ptr<TLODesktop> Desktop;
  std::shared_ptr<TLOApplication> Application;
  std::shared_ptr<hostmodel::IAddin> Addin;
};

// The hosts live as long as the office process; they are never freed, as the office's
// own services may be gone by the time static objects would be destroyed.
TDriveHost* DriveHost(const uno::Reference<uno::XComponentContext>& Context, THostKind Kind) {
  static auto& hosts = *new std::map<THostKind, TDriveHost*>;
  if (const auto found = hosts.find(Kind); found != hosts.end()) return found->second;
  auto& host = hosts[Kind];  // tried once: an unregistered add-in stays unloaded
  const std::string file = RegisteredModule(std::string(VelmoDrive_TLB::ProgID), ApplicationName(Kind));
  TModule* module = file.empty() ? nullptr : LoadModule(file);
  // Each early return leaves the map entry nullptr, so a later call for this kind finds it and
  // returns nullptr without loading again.
  if (!module) return nullptr;
  auto made = std::make_unique<TDriveHost>();
  made->Desktop = std::make_unique<TLODesktop>(Context);
  module->SetHostDesktop(made->Desktop.get());
  made->Addin = CreateAddin(*module, std::string(VelmoDrive_TLB::CLASS_Office64));
  if (!made->Addin) return nullptr;
  // The lambda reads Frame through this raw pointer, which stays valid because the host is
  // released into the map and never freed.
  TDriveHost* raw = made.get();
  made->Application = MakeApplication([raw] { return raw->Frame; }, Kind);
  std::vector<hostmodel::Variant> custom;
  // Connects as after startup with no add-in instance; the connection's result is not checked.
  made->Addin->OnConnection(made->Application, hostmodel::ext_cm_AfterStartup, nullptr, custom);
  host = made.release();
  return host;
}

class TDriveOpenJob : public cppu::WeakImplHelper2<task::XJob, lang::XServiceInfo> {
 public:
  explicit TDriveOpenJob(uno::Reference<uno::XComponentContext> Context) : FContext(std::move(Context)) {}

  uno::Any SAL_CALL execute(const uno::Sequence<beans::NamedValue>& Arguments) override {
    uno::Sequence<beans::NamedValue> environment;
    for (const auto& a : Arguments)
      if (a.Name == "Environment") a.Value >>= environment;
    OUString event;
    uno::Reference<frame::XModel> model;
    for (const auto& e : environment) {
      if (e.Name == "EventName") e.Value >>= event;
      if (e.Name == "Model") e.Value >>= model;
    }
    // Any other event, or one without a model, is ignored; the job returns an empty Any in every
    // case.
    if (event != "OnLoad" || !model.is()) return {};
    const auto controller = model->getCurrentController();
    // A model with no controller gives an empty frame, which HostKindOf answers with None.
    const uno::Reference<frame::XFrame> frame = controller.is() ? controller->getFrame() : nullptr;
    const THostKind kind = HostKindOf(frame);
    if (kind == THostKind::None) return {};
    TDriveHost* host = DriveHost(FContext, kind);
    if (!host) return {};
    // Set before raising, so the application's active document and the desktop's message-box
    // parent are this frame; the previous frame is replaced.
    host->Frame = frame;
    host->Desktop->SetFrame(frame);
    // The event's one parameter is the opened document, wrapped as a host-model document object.
    std::vector<hostmodel::Variant> params{hostmodel::Variant(MakeDocument(frame))};
    switch (kind) {
      case THostKind::Writer:
        host->Application->Raise(office_model::DIID_WordApplicationEvents, office_model::DISPID_WordDocumentOpen, params);
        break;
      case THostKind::Calc:
        host->Application->Raise(office_model::DIID_ExcelAppEvents, office_model::DISPID_ExcelWorkbookOpen, params);
        break;
      case THostKind::Impress:
        host->Application->Raise(office_model::DIID_PowerPointEApplication,
                                 office_model::DISPID_PowerPointPresentationOpen, params);
        break;
      case THostKind::None: break;
    }
    return {};
  }

  OUString SAL_CALL getImplementationName() override { return kJobName; }
  sal_Bool SAL_CALL supportsService(const OUString& Name) override { return cppu::supportsService(this, Name); }
  uno::Sequence<OUString> SAL_CALL getSupportedServiceNames() override { return DriveOpenJobServices(); }

 private:
  uno::Reference<uno::XComponentContext> FContext;
};

}  // namespace

uno::Reference<uno::XInterface> SAL_CALL CreateDriveOpenJob(const uno::Reference<uno::XComponentContext>& Context) {
  // The cast picks OWeakObject as the single XInterface base, as the helper derives from two
  // interfaces.
  return static_cast<cppu::OWeakObject*>(new TDriveOpenJob(Context));
}

OUString SAL_CALL DriveOpenJobName() { return kJobName; }

uno::Sequence<OUString> SAL_CALL DriveOpenJobServices() {
  uno::Sequence<OUString> names(1);
  names.getArray()[0] = "com.sun.star.task.Job";
  return names;
}

}  // namespace velmo_lo
