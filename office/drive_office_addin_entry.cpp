// The module entry points of Velmo.Drive.Office.
#include "office/addin_module.h"
#include "office/drive_office_addin.h"
#include "office/velmo_addin_entry.h"
#include "office/velmodrive_tlb.h"

using namespace hostmodel;

namespace {

// One factory for the module, built on first call and shared by class lookup and both registration
// exports.
velmodrive_office::TAutoObjectFactoryEx& Factory() {
  static velmodrive_office::TAutoObjectFactoryEx factory;
  return factory;
}

}  // namespace

HRESULT DllGetClassObject(const char* Clsid, IClassFactory** Factory_) {
  return addin_module::GetClassObject(Clsid, Factory_, VelmoDrive_TLB::CLASS_Office64, Factory());
}

// The module may be unloaded only while no object it made is alive: S_OK at zero, S_FALSE
// otherwise.
HRESULT DllCanUnloadNow() { return addin_module::LiveObjects() == 0 ? S_OK : S_FALSE; }

HRESULT DllRegisterServer() {
  return addin_module::UpdateRegistration([] { return Factory().UpdateRegistry(true); });
}

// Follows the registration path with false, so the factory removes its entries.
HRESULT DllUnregisterServer() {
  return addin_module::UpdateRegistration([] { return Factory().UpdateRegistry(false); });
}

void DllSetHostDesktop(IHostDesktop* Desktop) { addin_module::SetDesktop(Desktop); }
