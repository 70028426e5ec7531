// What an add-in module knows about itself: its folder, the host's desktop, and how many
// of its objects live. Each add-in library links its own copy of this unit.
#pragma once

#include "office/host_model.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace addin_module {

// The folder of the loaded module file, with a trailing "/".
std::string ModuleFolder();
// The full path of the loaded module file.
std::string ModuleFileName();

void SetDesktop(hostmodel::IHostDesktop* Desktop);
// The host's desktop; a stand-in that shows nothing and answers Cancel when there is none.
hostmodel::IHostDesktop& Desktop();

// A message box owned by the foreground window of the desktop.
hostmodel::MessageResult ShowMessage(const std::string& Text, const std::string& Caption, hostmodel::MessageIcon Icon,
                                     hostmodel::MessageButtons Buttons = hostmodel::MessageButtons::Ok,
                                     int DefaultButton = 0);

// Live add-in objects of the module (DllCanUnloadNow).
void ObjectCreated();
void ObjectDestroyed();
int LiveObjects();

// Whether Path names an existing regular file (a program or a file beside the module).
bool FileExists(const std::string& Path);

// ---- What a module of one class answers at its entry points (velmo_addin_entry.h) ----

// DllGetClassObject: Factory when Clsid names ClassId (letters matched without regard to
// case), else CLASS_E_CLASSNOTAVAILABLE.
hostmodel::HRESULT GetClassObject(const char* Clsid, hostmodel::IClassFactory** Result, std::string_view ClassId,
                                  hostmodel::IClassFactory& Factory);
// IClassFactory::CreateInstance for the module's add-in class TAddin: a new object,
// initialised (Initialize, then AfterConstruction); E_FAIL and no object when that raised.
template <class TAddin>
hostmodel::HRESULT CreateAddin(std::shared_ptr<hostmodel::IAddin>* Object) {
  if (!Object) return hostmodel::E_POINTER;
  try {
    auto addin = std::make_shared<TAddin>();
    addin->Initialize();
    addin->AfterConstruction();
    *Object = addin;
    return hostmodel::S_OK;
  } catch (...) {
    Object->reset();
    return hostmodel::E_FAIL;
  }
}

// DllRegisterServer and DllUnregisterServer: S_OK when Update (the factory's
// UpdateRegistry) succeeded, SELFREG_E_CLASS when it failed or raised.
hostmodel::HRESULT UpdateRegistration(const std::function<bool()>& Update);

}  // namespace addin_module
