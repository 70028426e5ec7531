// LibreOffice as a host of the add-ins: Writer, Calc and Impress answer the host model as
// the word-processor, spreadsheet and presentation hosts ("Word", "Excel", "PowerPoint"),
// each with the document of one frame as its active document; message boxes are the
// toolkit's, owned by that frame's window.
#pragma once

#include "office/host_model.h"

#include <com/sun/star/frame/XFrame.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>
#include <rtl/ustring.hxx>

#include <functional>
#include <memory>
#include <string>

namespace velmo_lo {

namespace css = com::sun::star;
using ::rtl::OString;
using ::rtl::OStringToOUString;
using ::rtl::OUString;
using ::rtl::OUStringToOString;

enum class THostKind { None, Writer, Calc, Impress };

// The kind of the document shown in Frame (None for other documents and empty frames).
THostKind HostKindOf(const css::uno::Reference<css::frame::XFrame>& Frame);
// The host model's application name for a kind: "Word", "Excel", "PowerPoint".
std::string ApplicationName(THostKind Kind);

// An application object of the host model whose active document is the one shown in
// the frame that FrameOf answers at the time of each call; it raises events to the sinks
// connected to it.
class TLOApplication : public hostmodel::IDispatch {
 public:
  // Delivers an event to every sink connected to EventsIid.
  virtual void Raise(std::string_view EventsIid, std::int32_t DispId, std::vector<hostmodel::Variant>& Params) = 0;
};
std::shared_ptr<TLOApplication> MakeApplication(std::function<css::uno::Reference<css::frame::XFrame>()> FrameOf,
                                                THostKind Kind);
// The host model's document object of the document shown in Frame.
std::shared_ptr<hostmodel::IDispatch> MakeDocument(const css::uno::Reference<css::frame::XFrame>& Frame);
// A ribbon control whose Id is Id.
std::shared_ptr<hostmodel::IDispatch> MakeControl(const std::string& Id);

// Whether this office runs headless (started with --headless).
bool IsHeadless();

// The desktop: message boxes on the window of the frame last set. A headless office shows
// no windows: there the caption and text of each box go to standard error.
class TLODesktop : public hostmodel::IHostDesktop {
 public:
  explicit TLODesktop(css::uno::Reference<css::uno::XComponentContext> Context) : FContext(std::move(Context)) {}
  void SetFrame(css::uno::Reference<css::frame::XFrame> Frame) { FFrame = std::move(Frame); }

  hostmodel::MessageResult MessageBox(hostmodel::WindowHandle Owner, const std::string& Text,
                                      const std::string& Caption, hostmodel::MessageIcon Icon,
                                      hostmodel::MessageButtons Buttons, int DefaultButton) override;
  hostmodel::WindowHandle ForegroundWindow() override { return 0; }
  hostmodel::WindowHandle ActiveWindow() override { return 0; }
  std::vector<hostmodel::ChildWindow> ChildWindows(hostmodel::WindowHandle) override { return {}; }

 private:
  css::uno::Reference<css::uno::XComponentContext> FContext;
  css::uno::Reference<css::frame::XFrame> FFrame;
};

}  // namespace velmo_lo
