/*
 * Keeps per-module state for an add-in library: the host's desktop pointer and a count of live
 * add-in objects, both held in atomics and reached through free functions. Desktop falls back to a
 * desktop that does nothing, so ShowMessage can be called before SetDesktop and after
 * SetDesktop(nullptr). GetClassObject and UpdateRegistration turn a factory and a registry
 * callback into entry-point results.
 */
#include "office/addin_module.h"

#include <atomic>
#include <dlfcn.h>
#include <sys/stat.h>

namespace addin_module {
namespace {

// Every message box answers Cancel, every window is handle 0, and there are no child windows.
class TNoDesktop : public hostmodel::IHostDesktop {
 public:
  hostmodel::MessageResult MessageBox(hostmodel::WindowHandle, const std::string&, const std::string&,
                                      hostmodel::MessageIcon, hostmodel::MessageButtons, int) override {
    return hostmodel::MessageResult::Cancel;
  }
  hostmodel::WindowHandle ForegroundWindow() override { return 0; }
  hostmodel::WindowHandle ActiveWindow() override { return 0; }
  std::vector<hostmodel::ChildWindow> ChildWindows(hostmodel::WindowHandle) override { return {}; }
};

std::atomic<hostmodel::IHostDesktop*> GDesktop{nullptr};
std::atomic<int> GLiveObjects{0};

// ASCII-only case folding: "abc" matches "ABC", other bytes compare as they are, and strings of
// different length never match.
bool SameId(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i) {
    char a = A[i], b = B[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

std::string ModuleFileName() {
  Dl_info info{};
  // dladdr on one of this module's own functions names the shared object that holds it; a failed
  // lookup gives "".
  if (::dladdr(reinterpret_cast<void*>(&ModuleFileName), &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

std::string ModuleFolder() {
  const std::string file = ModuleFileName();
  const auto cut = file.rfind('/');
  // "/opt/x/lib.so" gives "/opt/x/"; a name with no slash gives "./", so a file name can always be
  // appended.
  return cut == std::string::npos ? std::string("./") : file.substr(0, cut + 1);
}

void SetDesktop(hostmodel::IHostDesktop* Desktop) { GDesktop = Desktop; }

hostmodel::IHostDesktop& Desktop() {
  static TNoDesktop none;
  hostmodel::IHostDesktop* d = GDesktop;
  return d ? *d : none;
}

hostmodel::MessageResult ShowMessage(const std::string& Text, const std::string& Caption, hostmodel::MessageIcon Icon,
                                     hostmodel::MessageButtons Buttons, int DefaultButton) {
  auto& desktop = Desktop();
  return desktop.MessageBox(desktop.ForegroundWindow(), Text, Caption, Icon, Buttons, DefaultButton);
}

void ObjectCreated() { ++GLiveObjects; }
void ObjectDestroyed() { --GLiveObjects; }
int LiveObjects() { return GLiveObjects; }

bool FileExists(const std::string& Path) {
  struct stat st {};
  return !Path.empty() && ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

hostmodel::HRESULT GetClassObject(const char* Clsid, hostmodel::IClassFactory** Result, std::string_view ClassId,
                                  hostmodel::IClassFactory& Factory) {
  // Result is cleared before the class check, so every later failure leaves nullptr in it.
  if (!Result) return hostmodel::E_POINTER;
  *Result = nullptr;
  if (!Clsid || !SameId(Clsid, ClassId)) return hostmodel::CLASS_E_CLASSNOTAVAILABLE;
  *Result = &Factory;
  return hostmodel::S_OK;
}

hostmodel::HRESULT UpdateRegistration(const std::function<bool()>& Update) {
  // An exception from Update is reported the same way as a false return.
  try {
    return Update() ? hostmodel::S_OK : hostmodel::SELFREG_E_CLASS;
  } catch (...) {
    return hostmodel::SELFREG_E_CLASS;
  }
}

}  // namespace addin_module
