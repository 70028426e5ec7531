// The C entry points of an add-in module (a shared library), in place of the class
// factory and self-registration exports of an in-process server. A host loads the module
// with dlopen, looks these names up with dlsym and calls them on its main thread.
#pragma once

#include "office/host_model.h"

#define VELMO_ADDIN_EXPORT extern "C" __attribute__((visibility("default")))

// The class factory of the class Clsid ("{...}"); the factory belongs to the module and
// lives while the module is loaded. CLASS_E_CLASSNOTAVAILABLE for another class.
VELMO_ADDIN_EXPORT hostmodel::HRESULT DllGetClassObject(const char* Clsid, hostmodel::IClassFactory** Factory);
// S_OK when no add-in object of the module lives any more (the module may be unloaded),
// else S_FALSE.
VELMO_ADDIN_EXPORT hostmodel::HRESULT DllCanUnloadNow();
// Writes (removes) the module's registration records in the settings registry.
VELMO_ADDIN_EXPORT hostmodel::HRESULT DllRegisterServer();
VELMO_ADDIN_EXPORT hostmodel::HRESULT DllUnregisterServer();
// The desktop of the host (message boxes, windows). The host keeps it alive while the
// module is loaded; nullptr takes it back. Without one, message boxes answer Cancel.
VELMO_ADDIN_EXPORT void DllSetHostDesktop(hostmodel::IHostDesktop* Desktop);

// The types of the entry points, for dlsym.
using TDllGetClassObject = hostmodel::HRESULT (*)(const char*, hostmodel::IClassFactory**);
using TDllCanUnloadNow = hostmodel::HRESULT (*)();
using TDllRegisterServer = hostmodel::HRESULT (*)();
using TDllUnregisterServer = hostmodel::HRESULT (*)();
using TDllSetHostDesktop = void (*)(hostmodel::IHostDesktop*);
