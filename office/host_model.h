// The host model: what an office application offers the suite's add-ins, and what an
// add-in module offers the application. It stands where the component object model
// stands on the desktop the add-ins were made for:
//
//  - host objects are reached by late binding (IDispatch::Invoke with a member name);
//    an object says whether it answers an interface (Supports) and offers its events
//    through connection points (Advise, Unadvise) to event sinks that receive each event
//    as a dispatch id with its parameters, by-reference ones changed in place;
//  - the desktop around the host (message boxes, the foreground and active windows, a
//    window's child windows) comes from IHostDesktop, which the host gives the module;
//  - an add-in module is a shared library whose C entry points (velmo_addin_entry.h)
//    stand for the class factory and the self-registration exports.
//
// Every call returns an HRESULT; no C++ exception crosses between host and add-in.
// Objects are shared_ptr-owned on both sides (in place of reference counts). Hosts and
// add-ins run every call on the host's main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hostmodel {

using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);
inline bool Succeeded(HRESULT Result) { return Result >= 0; }
inline bool Failed(HRESULT Result) { return Result < 0; }

class IDispatch;

// A late-bound value: nothing, a Boolean, a whole number, a floating number, a text, an
// object, or bytes (pictures travel as the bytes of their image file).
struct Variant {
  using Bytes = std::vector<std::uint8_t>;
  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<IDispatch>, Bytes>
      Value;

  Variant() = default;
  Variant(bool B) : Value(B) {}
  Variant(int I) : Value(static_cast<std::int64_t>(I)) {}
  Variant(std::int64_t I) : Value(I) {}
  Variant(double D) : Value(D) {}
  Variant(const char* S) : Value(std::string(S)) {}
  Variant(std::string S) : Value(std::move(S)) {}
  Variant(std::shared_ptr<IDispatch> O) : Value(std::move(O)) {}
  Variant(Bytes B) : Value(std::move(B)) {}

  bool IsEmpty() const { return Value.index() == 0; }
  bool IsBool() const { return std::holds_alternative<bool>(Value); }
  bool IsInt() const { return std::holds_alternative<std::int64_t>(Value); }
  bool IsString() const { return std::holds_alternative<std::string>(Value); }
  bool IsObject() const { return std::holds_alternative<std::shared_ptr<IDispatch>>(Value); }
  bool IsBytes() const { return std::holds_alternative<Bytes>(Value); }
  // The value of that kind, or a neutral one (false, 0, "", nullptr, no bytes).
  bool AsBool() const { return IsBool() ? std::get<bool>(Value) : (IsInt() && std::get<std::int64_t>(Value) != 0); }
  std::int64_t AsInt() const { return IsInt() ? std::get<std::int64_t>(Value) : (IsBool() && AsBool() ? -1 : 0); }
  std::string AsString() const { return IsString() ? std::get<std::string>(Value) : std::string(); }
  std::shared_ptr<IDispatch> AsObject() const {
    return IsObject() ? std::get<std::shared_ptr<IDispatch>>(Value) : nullptr;
  }
  Bytes AsBytes() const { return IsBytes() ? std::get<Bytes>(Value) : Bytes(); }
};

enum class InvokeKind { Method, PropertyGet, PropertyPut };

// Receives the events of one connection. Params are the event's parameters in order;
// a by-reference parameter (a Cancel flag) is changed in place and read back by the host.
class IEventSink {
 public:
  virtual ~IEventSink() = default;
  virtual HRESULT InvokeEvent(std::int32_t DispId, std::vector<Variant>& Params) = 0;
};

// A host object reached by late binding.
class IDispatch {
 public:
  virtual ~IDispatch() = default;
  // Calls the member Name (a method, or a property read or written; a property write
  // takes the new value as the last argument). Member names match without regard to
  // letter case. DISP_E_MEMBERNOTFOUND for a member the object does not have.
  virtual HRESULT Invoke(std::string_view Name, InvokeKind Kind, std::vector<Variant>& Args, Variant* Result) = 0;
  // Whether the object answers the interface Iid ("{...}" in upper case).
  virtual bool Supports(std::string_view Iid) = 0;
  // Connects Sink to the events of the events interface EventsIid; Cookie names the
  // connection for Unadvise. E_NOINTERFACE when the object has no such events.
  // A host may call Unadvise's sink while it delivers an event to it; the host keeps
  // no promise to hold the sink during delivery, so a sink keeps itself alive.
  virtual HRESULT Advise(std::string_view EventsIid, std::shared_ptr<IEventSink> Sink, std::uint32_t* Cookie) = 0;
  virtual HRESULT Unadvise(std::string_view EventsIid, std::uint32_t Cookie) = 0;
};

// ---- The desktop around the host ----------------------------------------------------------

using WindowHandle = std::uint64_t;

enum class MessageIcon { None, Information, Warning, Error, Question };
enum class MessageButtons { Ok, YesNo };
enum class MessageResult { Ok, Yes, No, Cancel };

struct ChildWindow {
  WindowHandle Handle = 0;
  std::string ClassName;
};

class IHostDesktop {
 public:
  virtual ~IHostDesktop() = default;
  // A modal message box owned by Owner (0: none). DefaultButton is 0 for the first
  // button, 1 for the second.
  virtual MessageResult MessageBox(WindowHandle Owner, const std::string& Text, const std::string& Caption,
                                   MessageIcon Icon, MessageButtons Buttons, int DefaultButton) = 0;
  // The desktop's foreground window and the host's own active window (0: none).
  virtual WindowHandle ForegroundWindow() = 0;
  virtual WindowHandle ActiveWindow() = 0;
  // The descendants of Parent, parents before their children, in the desktop's order.
  virtual std::vector<ChildWindow> ChildWindows(WindowHandle Parent) = 0;
};

// ---- What an add-in object offers its host -----------------------------------------------

// Connect modes and remove modes of the add-in connection.
enum ConnectMode { ext_cm_AfterStartup = 0, ext_cm_Startup = 1, ext_cm_External = 2, ext_cm_CommandLine = 3 };
enum DisconnectMode { ext_dm_HostShutdown = 0, ext_dm_UserClosed = 1 };

// One add-in object: the add-in connection, the ribbon extension and, as an IDispatch,
// its ribbon callbacks by name ("OnAction", "OnLoadImage", "OnMsoToggleCommand").
class IAddin : public IDispatch {
 public:
  // The add-in connection.
  virtual HRESULT OnConnection(std::shared_ptr<IDispatch> Application, ConnectMode Mode,
                               std::shared_ptr<IDispatch> AddInInst, std::vector<Variant>& Custom) = 0;
  virtual HRESULT OnDisconnection(DisconnectMode Mode, std::vector<Variant>& Custom) = 0;
  virtual HRESULT OnAddInsUpdate(std::vector<Variant>& Custom) = 0;
  virtual HRESULT OnStartupComplete(std::vector<Variant>& Custom) = 0;
  virtual HRESULT OnBeginShutdown(std::vector<Variant>& Custom) = 0;
  // The ribbon extension: the ribbon XML for the ribbon RibbonId.
  virtual HRESULT GetCustomUI(std::string_view RibbonId, std::string* Xml) = 0;
};

class IClassFactory {
 public:
  virtual ~IClassFactory() = default;
  virtual HRESULT CreateInstance(std::shared_ptr<IAddin>* Object) = 0;
};

}  // namespace hostmodel
