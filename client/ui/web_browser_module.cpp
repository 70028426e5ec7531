// CreateWebEngineBrowser: loads the Qt WebEngine browser module on first use.
#include "client/ui/oauth_login_form.h"
#include "client/velmoapps_common.h"
#include "platform/folders.h"

#include <QLabel>

#include <dlfcn.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kModuleName = "Velmo.WebBrowser.so";
using TCreate = TOAuthBrowser* (*)(QWidget*);

// Beside the program first (an installation), then where the build put it.
TCreate LoadCreate(std::string& Error) {
  std::vector<std::string> candidates{platform::folders::program_dir() + "/" + kModuleName};
#ifdef VELMO_WEB_BROWSER_MODULE
  candidates.emplace_back(VELMO_WEB_BROWSER_MODULE);
#endif
  for (const auto& path : candidates) {
    if (::access(path.c_str(), R_OK) != 0) continue;
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // kept to the program's end
    if (!module) {
      Error = ::dlerror();
      continue;
    }
    if (auto create = reinterpret_cast<TCreate>(::dlsym(module, "VelmoCreateWebBrowser"))) return create;
    Error = path + " has no browser";
  }
  if (Error.empty()) Error = std::string(kModuleName) + " was not found";
  return nullptr;
}

// Shown in place of the page when the module is missing: the window can still be closed.
class TMissingBrowser : public TOAuthBrowser {
 public:
  explicit TMissingBrowser(QWidget* Parent) : FWidget(new QLabel(Parent)) {}
  QWidget* Widget() override { return FWidget; }
  void Navigate(const QString&) override {}
  bool Busy() const override { return false; }

 private:
  QLabel* FWidget;
};

}  // namespace

std::unique_ptr<TOAuthBrowser> CreateWebEngineBrowser(QWidget* Parent) {
  static std::once_flag once;
  static TCreate create = nullptr;
  static std::string error;
  std::call_once(once, [] { create = LoadCreate(error); });
  if (create) return std::unique_ptr<TOAuthBrowser>(create(Parent));
  WriteLog("The embedded browser cannot be loaded: " + error, "signin", true);
  return std::make_unique<TMissingBrowser>(Parent);
}
