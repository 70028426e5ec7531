/*
 * Finds, loads and instantiates add-in modules as the registry describes them. RegisteredModule
 * first requires LoadBehavior 3 under the host's add-in key in either hive, then follows the
 * ProgID to its CLSID and that class's InprocServer32 file, the user's hive first. LoadModule
 * opens the file once and caches its two entry points; CreateAddin asks the module's class object
 * for a new add-in.
 */
#include "office/libreoffice/lo_addin_modules.h"

#include "platform/registry.h"

#include <dlfcn.h>
#include <map>

namespace velmo_lo {

std::string RegisteredModule(const std::string& ProgID, const std::string& App) {
  using platform::Registry;
  bool enabled = false;
  for (const auto hive : {Registry::CurrentUser, Registry::LocalMachine}) {
    Registry reg(hive);
    // Any other LoadBehavior, or a missing key, leaves the add-in unloaded for this host.
    if (reg.open_key_read_only("\\Software\\Microsoft\\Office\\" + App + "\\Addins\\" + ProgID) &&
        reg.read_dword("LoadBehavior") == 3u) {
      enabled = true;
      break;
    }
  }
  if (!enabled) return {};
  for (const auto hive : {Registry::CurrentUser, Registry::LocalMachine}) {
    Registry reg(hive);
    if (!reg.open_key_read_only("\\Software\\Classes\\" + ProgID + "\\Clsid")) continue;
    const auto clsid = reg.read_string("");
    // A hive lacking the ProgID's CLSID or its server key is skipped, so the machine hive can
    // supply a file the user hive lacks.
    if (!clsid || !reg.open_key_read_only("\\Software\\Classes\\CLSID\\" + *clsid + "\\InprocServer32")) continue;
    if (const auto file = reg.read_string(""); file && !file->empty()) return *file;
  }
  return {};
}

TModule* LoadModule(const std::string& File) {
  static std::map<std::string, TModule> loaded;
  if (const auto found = loaded.find(File); found != loaded.end()) return &found->second;
  void* handle = ::dlopen(File.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  TModule m;
  m.GetClassObject = reinterpret_cast<TDllGetClassObject>(::dlsym(handle, "DllGetClassObject"));
  m.SetHostDesktop = reinterpret_cast<TDllSetHostDesktop>(::dlsym(handle, "DllSetHostDesktop"));
  // A module missing either export is not cached, so a later call opens it again.
  if (!m.GetClassObject || !m.SetHostDesktop) return nullptr;
  return &(loaded[File] = m);
}

std::shared_ptr<hostmodel::IAddin> CreateAddin(TModule& Module, const std::string& Clsid) {
  hostmodel::IClassFactory* factory = nullptr;
  if (hostmodel::Failed(Module.GetClassObject(Clsid.c_str(), &factory)) || !factory) return nullptr;
  std::shared_ptr<hostmodel::IAddin> addin;
  if (hostmodel::Failed(factory->CreateInstance(&addin))) return nullptr;
  return addin;
}

}  // namespace velmo_lo
