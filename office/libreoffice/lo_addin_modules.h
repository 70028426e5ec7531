// The add-in modules registered for LibreOffice's hosts, found as an office application
// finds its add-ins: the host's add-in key "Software\Microsoft\Office\<App>\Addins\<ProgID>"
// with LoadBehavior 3, and the class's InprocServer32, the user's hive before the machine's.
#pragma once

#include "office/velmo_addin_entry.h"

#include <memory>
#include <string>

namespace velmo_lo {

// The registered module file of ProgID for the host application App ("Word", "Excel",
// "PowerPoint"); "" when the add-in is not registered (or not to be loaded) for it.
std::string RegisteredModule(const std::string& ProgID, const std::string& App);

// A loaded module, kept for the life of the process.
struct TModule {
  TDllGetClassObject GetClassObject = nullptr;
  TDllSetHostDesktop SetHostDesktop = nullptr;
};
// The module in File, loaded on first use; nullptr when it cannot be loaded.
TModule* LoadModule(const std::string& File);
// A new add-in object of the class Clsid from Module; nullptr on failure.
std::shared_ptr<hostmodel::IAddin> CreateAddin(TModule& Module, const std::string& Clsid);

}  // namespace velmo_lo
