// Fake office hosts for the add-ins' tests: host objects built from tables of properties
// and methods, with connection points and a log of every member called; a scripted
// desktop; and an add-in module copied into a private folder and loaded with dlopen.
#pragma once

#include "office/host_model.h"
#include "office/velmo_addin_entry.h"

#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

namespace fake_host {

using hostmodel::HRESULT;
using hostmodel::Variant;
using Args = std::vector<Variant>;

// The members called on every FakeObject, in order: "<object>.<member>".
std::vector<std::string>& CallLog();

class FakeObject : public hostmodel::IDispatch, public std::enable_shared_from_this<FakeObject> {
 public:
  using Method = std::function<HRESULT(Args& Arguments, Variant& Result)>;

  explicit FakeObject(std::string Name, std::vector<std::string> Interfaces = {});

  // A property (read without arguments) and a method; names match without regard to
  // case. A member may be read as property or called as method alike.
  FakeObject& Set(const std::string& Name, Variant Value);
  FakeObject& On(const std::string& Name, Method Body);
  // A member whose every use fails with Code.
  FakeObject& Fail(const std::string& Name, HRESULT Code = hostmodel::E_FAIL);

  HRESULT Invoke(std::string_view Name, hostmodel::InvokeKind Kind, Args& Arguments, Variant* Result) override;
  bool Supports(std::string_view Iid) override;
  HRESULT Advise(std::string_view EventsIid, std::shared_ptr<hostmodel::IEventSink> Sink,
                 std::uint32_t* Cookie) override;
  HRESULT Unadvise(std::string_view EventsIid, std::uint32_t Cookie) override;

  // Raises an event to every sink connected to EventsIid. Like a host that keeps no
  // reference of its own during delivery, the sink is called through a plain pointer.
  void Raise(const std::string& EventsIid, std::int32_t DispId, Args& Params);
  int Connections(const std::string& EventsIid) const;

  const std::string& Name() const { return FName; }

 private:
  struct Connection {
    std::string EventsIid;
    std::uint32_t Cookie;
    std::shared_ptr<hostmodel::IEventSink> Sink;
  };
  std::string FName;
  std::vector<std::string> FInterfaces;
  std::map<std::string, Method> FMembers;  // lower-case names
  std::vector<Connection> FConnections;
  std::uint32_t FNextCookie = 1;
};

using Object = std::shared_ptr<FakeObject>;
Object Make(std::string Name, std::vector<std::string> Interfaces = {});

// One message box the add-in showed.
struct ShownMessage {
  hostmodel::WindowHandle Owner = 0;
  std::string Text;
  std::string Caption;
  hostmodel::MessageIcon Icon = hostmodel::MessageIcon::None;
  hostmodel::MessageButtons Buttons = hostmodel::MessageButtons::Ok;
  int DefaultButton = 0;
};

class FakeDesktop : public hostmodel::IHostDesktop {
 public:
  hostmodel::MessageResult MessageBox(hostmodel::WindowHandle Owner, const std::string& Text,
                                      const std::string& Caption, hostmodel::MessageIcon Icon,
                                      hostmodel::MessageButtons Buttons, int DefaultButton) override;
  hostmodel::WindowHandle ForegroundWindow() override { return Foreground; }
  hostmodel::WindowHandle ActiveWindow() override { return Active; }
  std::vector<hostmodel::ChildWindow> ChildWindows(hostmodel::WindowHandle Parent) override;

  std::vector<ShownMessage> Shown;
  std::deque<hostmodel::MessageResult> Answers;  // next answers; Ok or Yes when none is left
  hostmodel::WindowHandle Foreground = 0x4001;
  hostmodel::WindowHandle Active = 0x4002;
  std::map<hostmodel::WindowHandle, std::vector<hostmodel::ChildWindow>> Children;
};

// An add-in module copied into Folder and loaded from there (each test process loads its
// own copy, so the module's folder is the test's).
class AddinModule {
 public:
  // Library: the built module file; Folder: where the copy goes (created).
  AddinModule(const std::string& Library, const std::string& Folder);
  ~AddinModule();

  const std::string& Folder() const { return FFolder; }
  const std::string& Path() const { return FPath; }
  HRESULT Register();
  HRESULT Unregister();
  HRESULT CanUnloadNow();
  void SetDesktop(hostmodel::IHostDesktop* Desktop);
  // A new add-in object of the class Clsid; nullptr on failure.
  std::shared_ptr<hostmodel::IAddin> Create(const std::string& Clsid);

 private:
  std::string FFolder;
  std::string FPath;
  void* FHandle = nullptr;
  TDllGetClassObject FGetClassObject = nullptr;
  TDllCanUnloadNow FCanUnloadNow = nullptr;
  TDllRegisterServer FRegister = nullptr;
  TDllUnregisterServer FUnregister = nullptr;
  TDllSetHostDesktop FSetDesktop = nullptr;
};

// One start of a fake program: its file name and its arguments.
struct Start {
  std::string Program;
  std::vector<std::string> Arguments;
  bool operator==(const Start&) const = default;
};
inline void PrintTo(const Start& S, std::ostream* Out) {
  *Out << S.Program;
  for (const auto& a : S.Arguments) *Out << " [" << a << "]";
}
// The starts recorded so far, in order.
std::vector<Start> Starts();
// Waits until at least Count starts are recorded (generous time-out) and returns them.
std::vector<Start> WaitForStarts(std::size_t Count);
// Puts the fake program into Folder under the name Name (a link).
void InstallFakeProgram(const std::string& Folder, const std::string& Name);
// The folder the fake programs write to (created; VELMO_FAKE_PROGRAM_LOG is set to it).
std::string StartLogFolder();

// A Word, Excel or PowerPoint application with Name and Version, no documents.
Object MakeApplication(const std::string& Name, const std::string& Version, std::vector<std::string> Interfaces = {});
// A ribbon control with Id.
Object MakeControl(const std::string& Id);

}  // namespace fake_host
