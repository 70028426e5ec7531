/*
 * Builds the host-model objects LibreOffice shows the add-ins, all from one function-table class.
 * TObject maps lower-cased member names to functions and keeps the interface ids it answers and
 * the event connections made on it. MakeApplication and MakeDocument fill it with members that
 * look up the frame's model at the moment of each call, so they follow whatever document the frame
 * shows. TLODesktop turns the host model's message boxes into toolkit boxes, or into
 * standard-error lines when headless.
 */
#include "office/libreoffice/lo_host_model.h"

#include "office/office_object_model.h"

#include <com/sun/star/awt/MessageBoxButtons.hpp>
#include <com/sun/star/awt/MessageBoxResults.hpp>
#include <com/sun/star/awt/MessageBoxType.hpp>
#include <com/sun/star/awt/Toolkit.hpp>
#include <com/sun/star/awt/XMessageBox.hpp>
#include <com/sun/star/awt/XMessageBoxFactory.hpp>
#include <com/sun/star/awt/XWindowPeer.hpp>
#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/frame/XController.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/frame/XTitle.hpp>
#include <com/sun/star/lang/XServiceInfo.hpp>
#include <osl/file.hxx>
#include <rtl/ustring.hxx>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

namespace velmo_lo {

using namespace css;
using hostmodel::HRESULT;
using hostmodel::Variant;

namespace {

std::string Utf8(const OUString& Text) { return OUStringToOString(Text, RTL_TEXTENCODING_UTF8).getStr(); }
OUString Ustr(const std::string& Text) { return OStringToOUString(Text.c_str(), RTL_TEXTENCODING_UTF8); }

// Lower-cases ASCII letters only; other bytes, including UTF-8 sequences, pass unchanged.
std::string Lower(std::string_view Text) {
  std::string r(Text);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Empty when the frame or its controller is absent, as for a frame that shows nothing.
uno::Reference<frame::XModel> ModelOf(const uno::Reference<frame::XFrame>& Frame) {
  if (!Frame.is()) return {};
  const auto controller = Frame->getController();
  return controller.is() ? controller->getModel() : uno::Reference<frame::XModel>();
}

// A host object whose members are functions.
class TObject : public TLOApplication {
 public:
  using Member = std::function<HRESULT(std::vector<Variant>&, Variant&)>;
  // Names are stored lower-cased so Invoke matches them without regard to case; adding a name
  // again replaces its function.
  TObject& Add(const std::string& Name, Member Body) {
    FMembers[Lower(Name)] = std::move(Body);
    return *this;
  }
  TObject& AddValue(const std::string& Name, std::function<Variant()> Value) {
    return Add(Name, [Value](std::vector<Variant>&, Variant& R) {
      R = Value();
      return hostmodel::S_OK;
    });
  }
  void Answer(std::string Iid) { FInterfaces.push_back(std::move(Iid)); }

  // The invoke kind is not consulted: a get, a put or a method call of one name runs the same
  // function. A uno::Exception thrown by the member becomes E_FAIL, and when Result is given it
  // receives the value even on failure.
  HRESULT Invoke(std::string_view Name, hostmodel::InvokeKind, std::vector<Variant>& Args, Variant* Result) override {
    const auto found = FMembers.find(Lower(Name));
    if (found == FMembers.end()) return hostmodel::DISP_E_MEMBERNOTFOUND;
    Variant value;
    HRESULT hr;
    try {
      hr = found->second(Args, value);
    } catch (const uno::Exception&) {
      hr = hostmodel::E_FAIL;
    }
    if (Result) *Result = value;
    return hr;
  }
  // An exact, case-sensitive comparison against the ids passed to Answer.
  bool Supports(std::string_view Iid) override {
    for (const auto& i : FInterfaces)
      if (i == Iid) return true;
    return false;
  }
  // Cookies count up from 1 on each object; the same sink may be connected more than once, each
  // time under a new cookie.
  HRESULT Advise(std::string_view EventsIid, std::shared_ptr<hostmodel::IEventSink> Sink,
                 std::uint32_t* Cookie) override {
    if (!Sink || !Cookie) return hostmodel::E_POINTER;
    *Cookie = ++FCookies;
    FSinks.push_back({std::string(EventsIid), *Cookie, std::move(Sink)});
    return hostmodel::S_OK;
  }
  HRESULT Unadvise(std::string_view EventsIid, std::uint32_t Cookie) override {
    // A cookie given for another events id does not match, so that connection stays.
    for (auto i = FSinks.begin(); i != FSinks.end(); ++i)
      if (i->Cookie == Cookie && i->EventsIid == EventsIid) {
        FSinks.erase(i);
        return hostmodel::S_OK;
      }
    return hostmodel::CONNECT_E_NOCONNECTION;
  }
  void Raise(std::string_view EventsIid, std::int32_t DispId, std::vector<Variant>& Params) override {
    // The copy also holds a reference to each sink, keeping it alive while it runs even if it
    // unadvises itself. All sinks share Params, so a by-reference change one sink makes is what
    // the next one sees.
    auto sinks = FSinks;  // a sink may disconnect while it is called
    for (const auto& s : sinks)
      if (s.EventsIid == EventsIid) s.Sink->InvokeEvent(DispId, Params);
  }

 private:
  struct TConnection {
    std::string EventsIid;
    std::uint32_t Cookie;
    std::shared_ptr<hostmodel::IEventSink> Sink;
  };
  std::map<std::string, Member> FMembers;
  std::vector<std::string> FInterfaces;
  std::vector<TConnection> FSinks;
  std::uint32_t FCookies = 0;
};

}  // namespace

// The document of a frame: its folder, full name, title, and saving.
std::shared_ptr<hostmodel::IDispatch> MakeDocument(const uno::Reference<frame::XFrame>& Frame) {
  auto doc = std::make_shared<TObject>();
  // Empty for a document never saved (no URL) or one whose URL is not a file URL.
  auto systemPath = [Frame]() -> std::string {
    const auto model = ModelOf(Frame);
    if (!model.is() || model->getURL().isEmpty()) return {};
    OUString path;
    if (osl::FileBase::getSystemPathFromFileURL(model->getURL(), path) != osl::FileBase::E_None) return {};
    return Utf8(path);
  };
  auto title = [Frame]() -> std::string {
    uno::Reference<frame::XTitle> t(ModelOf(Frame), uno::UNO_QUERY);
    return t.is() ? Utf8(t->getTitle()) : std::string();
  };
  // A document with no system path gets the window title as both FullName and Name.
  doc->AddValue("FullName", [systemPath, title] {
    const std::string path = systemPath();
    return Variant(path.empty() ? title() : path);
  });
  // Everything before the last slash: "/home/u/a.odt" gives "/home/u"; no path gives "".
  doc->AddValue("Path", [systemPath] {
    const std::string path = systemPath();
    const auto cut = path.rfind('/');
    return Variant(cut == std::string::npos ? std::string() : path.substr(0, cut));
  });
  doc->AddValue("Name", [systemPath, title] {
    const std::string path = systemPath();
    // "/home/u/a.odt" gives "a.odt"; a path without a slash gives rfind npos, and npos + 1 wraps
    // to 0, the whole path.
    return Variant(path.empty() ? title() : path.substr(path.rfind('/') + 1));
  });
  doc->Add("Save", [Frame](std::vector<Variant>&, Variant&) {
    uno::Reference<frame::XStorable> s(ModelOf(Frame), uno::UNO_QUERY);
    if (!s.is()) return hostmodel::E_FAIL;
    // A store failure that throws a uno::Exception comes back from Invoke as E_FAIL.
    s->store();
    return hostmodel::S_OK;
  });
  doc->Add("SaveAs", [Frame](std::vector<Variant>& A, Variant&) {
    uno::Reference<frame::XStorable> s(ModelOf(Frame), uno::UNO_QUERY);
    if (!s.is() || A.empty()) return hostmodel::E_INVALIDARG;
    OUString url;
    // The first argument is a system path, turned into a file URL; the document is stored there
    // with no media descriptor properties.
    if (osl::FileBase::getFileURLFromSystemPath(Ustr(A[0].AsString()), url) != osl::FileBase::E_None)
      return hostmodel::E_INVALIDARG;
    s->storeAsURL(url, {});
    return hostmodel::S_OK;
  });
  return doc;
}

THostKind HostKindOf(const uno::Reference<frame::XFrame>& Frame) {
  uno::Reference<lang::XServiceInfo> info(ModelOf(Frame), uno::UNO_QUERY);
  if (!info.is()) return THostKind::None;
  // Checked in this order; the first service the model supports decides the kind.
  if (info->supportsService("com.sun.star.text.TextDocument")) return THostKind::Writer;
  if (info->supportsService("com.sun.star.sheet.SpreadsheetDocument")) return THostKind::Calc;
  if (info->supportsService("com.sun.star.presentation.PresentationDocument")) return THostKind::Impress;
  return THostKind::None;
}

std::string ApplicationName(THostKind Kind) {
  switch (Kind) {
    case THostKind::Writer: return "Word";
    case THostKind::Calc: return "Excel";
    case THostKind::Impress: return "PowerPoint";
    case THostKind::None: break;
  }
  return {};
}

std::shared_ptr<TLOApplication> MakeApplication(std::function<uno::Reference<frame::XFrame>()> FrameOf,
                                                THostKind Kind) {
  auto app = std::make_shared<TObject>();
  const std::string name = ApplicationName(Kind);
  app->AddValue("Name", [name] { return Variant(name); });
  // The level of the host model this adapter offers, not LibreOffice's own version.
  app->AddValue("Version", [] { return Variant("16.0"); });
  // Calc gives "Workbooks" and "ActiveWorkbook", Impress "Presentations" and "ActivePresentation",
  // any other kind the document names.
  const char* collection = Kind == THostKind::Calc ? "Workbooks" : Kind == THostKind::Impress ? "Presentations" : "Documents";
  const char* active =
      Kind == THostKind::Calc ? "ActiveWorkbook" : Kind == THostKind::Impress ? "ActivePresentation" : "ActiveDocument";
  app->AddValue(collection, [FrameOf] {
    auto c = std::make_shared<TObject>();
    // The count is taken when the collection is read: 1 when the frame shows a model, 0 otherwise.
    // The collection has no other member.
    const bool has = ModelOf(FrameOf()).is();
    c->AddValue("Count", [has] { return Variant(has ? 1 : 0); });
    return Variant(std::shared_ptr<hostmodel::IDispatch>(c));
  });
  // A new document object for the current frame on each read.
  app->AddValue(active, [FrameOf] { return Variant(MakeDocument(FrameOf())); });
  switch (Kind) {
    // The application answers the one interface id of its kind; a None kind answers none.
    case THostKind::Writer: app->Answer(std::string(office_model::IID_WordApplication)); break;
    case THostKind::Calc: app->Answer(std::string(office_model::IID_ExcelApplication)); break;
    case THostKind::Impress: app->Answer(std::string(office_model::IID_PowerPointApplication)); break;
    case THostKind::None: break;
  }
  return app;
}

std::shared_ptr<hostmodel::IDispatch> MakeControl(const std::string& Id) {
  auto control = std::make_shared<TObject>();
  control->AddValue("Id", [Id] { return Variant(Id); });
  return control;
}

hostmodel::MessageResult TLODesktop::MessageBox(hostmodel::WindowHandle, const std::string& Text,
                                                const std::string& Caption, hostmodel::MessageIcon Icon,
                                                hostmodel::MessageButtons Buttons, int DefaultButton) {
  // Headless, the box is written as "Caption: Text" on standard error and counts as Cancel, so no
  // button is ever chosen.
  if (IsHeadless()) {
    std::fprintf(stderr, "%s: %s\n", Caption.c_str(), Text.c_str());
    return hostmodel::MessageResult::Cancel;
  }
  try {
    uno::Reference<awt::XMessageBoxFactory> factory(awt::Toolkit::create(FContext), uno::UNO_QUERY_THROW);
    // The Owner handle is not used; the box's parent is the window of the frame last set, or none.
    uno::Reference<awt::XWindowPeer> parent(FFrame.is() ? FFrame->getContainerWindow() : nullptr, uno::UNO_QUERY);
    awt::MessageBoxType type = awt::MessageBoxType_MESSAGEBOX;
    switch (Icon) {
      case hostmodel::MessageIcon::Information: type = awt::MessageBoxType_INFOBOX; break;
      case hostmodel::MessageIcon::Warning: type = awt::MessageBoxType_WARNINGBOX; break;
      case hostmodel::MessageIcon::Error: type = awt::MessageBoxType_ERRORBOX; break;
      case hostmodel::MessageIcon::Question: type = awt::MessageBoxType_QUERYBOX; break;
      case hostmodel::MessageIcon::None: break;
    }
    sal_Int32 buttons = Buttons == hostmodel::MessageButtons::YesNo ? awt::MessageBoxButtons::BUTTONS_YES_NO
                                                                     : awt::MessageBoxButtons::BUTTONS_OK;
    // Only a Yes/No box gets a default: DefaultButton 1 makes No the default, any other value Yes.
    if (Buttons == hostmodel::MessageButtons::YesNo)
      buttons |= DefaultButton == 1 ? awt::MessageBoxButtons::DEFAULT_BUTTON_NO : awt::MessageBoxButtons::DEFAULT_BUTTON_YES;
    // The toolkit's boxes take line feeds; the add-ins' texts end lines with CR LF.
    std::string text;
    // Each CR LF pair loses its CR and a lone CR becomes LF: "a\r\nb\rc" becomes "a\nb\nc".
    for (std::size_t i = 0; i < Text.size(); ++i)
      if (!(Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')) text += Text[i] == '\r' ? '\n' : Text[i];
    auto box = factory->createMessageBox(parent, type, buttons, Ustr(Caption), Ustr(text));
    // Any other toolkit result maps to Cancel, as does a uno::Exception thrown while building or
    // showing the box.
    switch (box->execute()) {
      case awt::MessageBoxResults::OK: return hostmodel::MessageResult::Ok;
      case awt::MessageBoxResults::YES: return hostmodel::MessageResult::Yes;
      case awt::MessageBoxResults::NO: return hostmodel::MessageResult::No;
      default: return hostmodel::MessageResult::Cancel;
    }
  } catch (const uno::Exception&) {
    return hostmodel::MessageResult::Cancel;
  }
}

bool IsHeadless() {
  // Computed once per process from the NUL-separated arguments; a command line that cannot be read
  // counts as not headless.
  static const bool headless = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    for (std::string argument; std::getline(in, argument, '\0');)
      if (argument == "--headless" || argument == "-headless") return true;
    return false;
  }();
  return headless;
}

}  // namespace velmo_lo
