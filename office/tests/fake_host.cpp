/*
 * Builds the test doubles the add-in tests drive. FakeObject answers IDispatch calls from a table
 * of lower-cased member names filled by Set, On and Fail. It logs each Invoke, Advise and Unadvise
 * into one process-wide CallLog, and keeps the event connections that Raise delivers to.
 * FakeDesktop records every message box and replays queued answers, and AddinModule copies a built
 * module into a folder, loads it and binds its five entry points. The start helpers install links
 * to the fake program, point VELMO_FAKE_PROGRAM_LOG at a shared folder and parse the
 * 0x1F-separated lines it appends.
 */
#include "office/tests/fake_host.h"

#include "platform/tests/process_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace fake_host {
namespace {

// Lower-cases only the ASCII letters A to Z, byte by byte; every other byte passes unchanged, so
// case is ignored only for plain ASCII names.
std::string Lower(std::string_view Text) {
  std::string r(Text);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

}  // namespace

// A function-local static, so every FakeObject in the process appends to the same vector; nothing
// here clears it, so entries pile up until a caller does.
std::vector<std::string>& CallLog() {
  static std::vector<std::string> log;
  return log;
}

FakeObject::FakeObject(std::string Name, std::vector<std::string> Interfaces)
    : FName(std::move(Name)), FInterfaces(std::move(Interfaces)) {}

FakeObject& FakeObject::Set(const std::string& Name, Variant Value) {
  // The lambda copies Value when Set runs, so each later read returns that same value; a second
  // Set, On or Fail on the same name replaces the entry.
  FMembers[Lower(Name)] = [Value](Args&, Variant& Result) {
    Result = Value;
    return hostmodel::S_OK;
  };
  return *this;
}

FakeObject& FakeObject::On(const std::string& Name, Method Body) {
  FMembers[Lower(Name)] = std::move(Body);
  return *this;
}

FakeObject& FakeObject::Fail(const std::string& Name, HRESULT Code) {
  FMembers[Lower(Name)] = [Code](Args&, Variant&) { return Code; };
  return *this;
}

HRESULT FakeObject::Invoke(std::string_view Name, hostmodel::InvokeKind, Args& Arguments, Variant* Result) {
  // Logged before the lookup, so calls to members that do not exist still appear, under the name
  // as the caller wrote it, not lower-cased; Kind is ignored, which is why a member reads as
  // property or method alike.
  CallLog().push_back(FName + "." + std::string(Name));
  const auto found = FMembers.find(Lower(Name));
  if (found == FMembers.end()) return hostmodel::DISP_E_MEMBERNOTFOUND;
  // The body writes into a local first; the caller's Result is filled only when non-null, and is
  // filled even when the body returned a failure code, so a Fail member leaves a default Variant
  // there.
  Variant value;
  const HRESULT hr = found->second(Arguments, value);
  if (Result) *Result = value;
  return hr;
}

bool FakeObject::Supports(std::string_view Iid) {
  return std::find(FInterfaces.begin(), FInterfaces.end(), std::string(Iid)) != FInterfaces.end();
}

HRESULT FakeObject::Advise(std::string_view EventsIid, std::shared_ptr<hostmodel::IEventSink> Sink,
                           std::uint32_t* Cookie) {
  // The attempt is logged even when it is then refused for a null Sink or Cookie.
  CallLog().push_back(FName + ".Advise " + std::string(EventsIid));
  if (!Sink || !Cookie) return hostmodel::E_POINTER;
  *Cookie = FNextCookie++;
  // Cookies start at 1 and grow per object, so one object does not hand out a cookie twice;
  // advising the same sink again adds a second connection.
  FConnections.push_back({std::string(EventsIid), *Cookie, std::move(Sink)});
  return hostmodel::S_OK;
}

HRESULT FakeObject::Unadvise(std::string_view EventsIid, std::uint32_t Cookie) {
  CallLog().push_back(FName + ".Unadvise " + std::string(EventsIid));
  // Both cookie and interface must match: the right cookie with another EventsIid gives
  // CONNECT_E_NOCONNECTION.
  const auto found = std::find_if(FConnections.begin(), FConnections.end(), [&](const Connection& c) {
    return c.Cookie == Cookie && c.EventsIid == EventsIid;
  });
  if (found == FConnections.end()) return hostmodel::CONNECT_E_NOCONNECTION;
  FConnections.erase(found);  // the host's reference goes at once
  return hostmodel::S_OK;
}

void FakeObject::Raise(const std::string& EventsIid, std::int32_t DispId, Args& Params) {
  // Targets are collected first so that sinks which Advise or Unadvise during delivery do not
  // disturb a loop over FConnections.
  std::vector<std::pair<std::uint32_t, hostmodel::IEventSink*>> targets;
  for (const auto& c : FConnections)
    if (c.EventsIid == EventsIid) targets.emplace_back(c.Cookie, c.Sink.get());
  for (const auto& [cookie, sink] : targets) {
    // The cookie is looked up again before each call, so a connection removed by an earlier sink's
    // handler within the same Raise is skipped.
    const bool still = std::any_of(FConnections.begin(), FConnections.end(),
                                   [&](const Connection& c) { return c.Cookie == cookie; });
    if (still) sink->InvokeEvent(DispId, Params);
  }
}

// Counts connections for the one interface only; 0 when none.
int FakeObject::Connections(const std::string& EventsIid) const {
  return static_cast<int>(std::count_if(FConnections.begin(), FConnections.end(),
                                        [&](const Connection& c) { return c.EventsIid == EventsIid; }));
}

Object Make(std::string Name, std::vector<std::string> Interfaces) {
  return std::make_shared<FakeObject>(std::move(Name), std::move(Interfaces));
}

hostmodel::MessageResult FakeDesktop::MessageBox(hostmodel::WindowHandle Owner, const std::string& Text,
                                                 const std::string& Caption, hostmodel::MessageIcon Icon,
                                                 hostmodel::MessageButtons Buttons, int DefaultButton) {
  // Recorded before answering, so Shown also lists boxes answered from the queue.
  Shown.push_back({Owner, Text, Caption, Icon, Buttons, DefaultButton});
  if (!Answers.empty()) {
    const auto answer = Answers.front();
    Answers.pop_front();
    return answer;
  }
  // With the queue empty, a YesNo box gets Yes and every other button set gets Ok.
  return Buttons == hostmodel::MessageButtons::YesNo ? hostmodel::MessageResult::Yes : hostmodel::MessageResult::Ok;
}

std::vector<hostmodel::ChildWindow> FakeDesktop::ChildWindows(hostmodel::WindowHandle Parent) {
  const auto found = Children.find(Parent);
  // Returns a copy; an unknown parent gets an empty list, and no entry is added to Children.
  return found == Children.end() ? std::vector<hostmodel::ChildWindow>{} : found->second;
}

AddinModule::AddinModule(const std::string& Library, const std::string& Folder) : FFolder(Folder) {
  fs::create_directories(Folder);
  FPath = Folder + "/" + fs::path(Library).filename().string();
  // Overwriting keeps an earlier copy from being loaded instead of the current build.
  fs::copy_file(Library, FPath, fs::copy_options::overwrite_existing);
  // RTLD_NOW resolves all of the module's symbols at load, so a missing dependency fails here with
  // dlerror's text; RTLD_LOCAL keeps its symbols out of later lookups.
  FHandle = ::dlopen(FPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!FHandle) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
  FGetClassObject = reinterpret_cast<TDllGetClassObject>(::dlsym(FHandle, "DllGetClassObject"));
  FCanUnloadNow = reinterpret_cast<TDllCanUnloadNow>(::dlsym(FHandle, "DllCanUnloadNow"));
  FRegister = reinterpret_cast<TDllRegisterServer>(::dlsym(FHandle, "DllRegisterServer"));
  FUnregister = reinterpret_cast<TDllUnregisterServer>(::dlsym(FHandle, "DllUnregisterServer"));
  FSetDesktop = reinterpret_cast<TDllSetHostDesktop>(::dlsym(FHandle, "DllSetHostDesktop"));
  // All five entry points must be exported, otherwise construction throws.
  if (!FGetClassObject || !FCanUnloadNow || !FRegister || !FUnregister || !FSetDesktop)
    throw std::runtime_error("an entry point is missing");
}

AddinModule::~AddinModule() {
  // Clears the module's desktop pointer so it keeps none to a FakeDesktop that may be destroyed
  // with the test.
  if (FSetDesktop) FSetDesktop(nullptr);
  // Left loaded: objects of a failed test may still live.
}

HRESULT AddinModule::Register() { return FRegister(); }
HRESULT AddinModule::Unregister() { return FUnregister(); }
HRESULT AddinModule::CanUnloadNow() { return FCanUnloadNow(); }
void AddinModule::SetDesktop(hostmodel::IHostDesktop* Desktop) { FSetDesktop(Desktop); }

std::shared_ptr<hostmodel::IAddin> AddinModule::Create(const std::string& Clsid) {
  hostmodel::IClassFactory* factory = nullptr;
  // A failed call and a null factory both give nullptr, as does a failed CreateInstance.
  if (hostmodel::Failed(FGetClassObject(Clsid.c_str(), &factory)) || !factory) return nullptr;
  std::shared_ptr<hostmodel::IAddin> object;
  if (hostmodel::Failed(factory->CreateInstance(&object))) return nullptr;
  return object;
}

std::string StartLogFolder() {
  const std::string folder = process_test::test_root() + "/starts";
  fs::create_directories(folder);
  ::setenv("VELMO_FAKE_PROGRAM_LOG", folder.c_str(), 1);
  return folder;
}

std::vector<Start> Starts() {
  // Going through StartLogFolder also sets the variable and creates the folder; a missing log file
  // yields no starts.
  std::ifstream in(StartLogFolder() + "/starts.log", std::ios::binary);
  std::vector<Start> starts;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t begin = 0;
    // Each field is ended by 0x1F, so "Velmo.Dialog\x1f/openmso0\x1f" yields {"Velmo.Dialog",
    // "/openmso0"}; any text after the last separator is dropped.
    for (std::size_t end; (end = line.find('\x1f', begin)) != std::string::npos; begin = end + 1)
      fields.push_back(line.substr(begin, end - begin));
    // A line with no separator at all is skipped.
    if (fields.empty()) continue;
    starts.push_back({fields[0], std::vector<std::string>(fields.begin() + 1, fields.end())});
  }
  return starts;
}

std::vector<Start> WaitForStarts(std::size_t Count) {
  // Polls until enough lines exist, then reads once more, so the result can hold more than Count
  // starts.
  process_test::eventually([&] { return Starts().size() >= Count; });
  return Starts();
}

void InstallFakeProgram(const std::string& Folder, const std::string& Name) {
  fs::create_directories(Folder);
  std::error_code ec;
  // Removes an earlier link or file of that name, ignoring errors, because create_symlink fails
  // when the path exists.
  fs::remove(Folder + "/" + Name, ec);
  // The fake program records its own file name from argv[0], so Name becomes the Program of the
  // starts made through this link.
  fs::create_symlink(VELMO_FAKE_PROGRAM, Folder + "/" + Name);
  StartLogFolder();
}

Object MakeApplication(const std::string& Name, const std::string& Version, std::vector<std::string> Interfaces) {
  // Every application is logged as "Application", whatever its Name property says.
  auto app = Make("Application", std::move(Interfaces));
  app->Set("Name", Name).Set("Version", Version);
  return app;
}

Object MakeControl(const std::string& Id) {
  auto control = Make("Control");
  control->Set("Id", Id);
  return control;
}

}  // namespace fake_host
