// The module entry points of Velmo.Office.
#include "office/addin_module.h"
#include "office/office_addin.h"
#include "office/velmo_addin_entry.h"
#include "office/velmo_tlb.h"

using namespace hostmodel;

namespace {

// One factory serves the whole module: a function-local static built on first use and handed out
// for every class request and registry update.
velmo_office::TAutoObjectFactoryEx& Factory() {
  static velmo_office::TAutoObjectFactoryEx factory;
  return factory;
}

// Compares class ids ignoring ASCII letter case only: a to z are shifted to upper case before each
// byte is compared, so "{ab-1}" matches "{AB-1}". Any other byte must match exactly, and different
// lengths fail at once.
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

HRESULT DllGetClassObject(const char* Clsid, IClassFactory** Factory_) {
  if (!Factory_) return E_POINTER;
  *Factory_ = nullptr;
  // The out pointer is already null here, so every failure leaves the caller holding null; only
  // the one class id of this module is served.
  if (!Clsid || !SameId(Clsid, Velmo_TLB::CLASS_Office)) return CLASS_E_CLASSNOTAVAILABLE;
  *Factory_ = &Factory();
  return S_OK;
}

// The module may unload only once no object it created is still live.
HRESULT DllCanUnloadNow() { return addin_module::LiveObjects() == 0 ? S_OK : S_FALSE; }

// Any exception from the registry update is turned into the class registration error rather than
// escaping the entry point.
HRESULT DllRegisterServer() {
  try {
    return Factory().UpdateRegistry(true) ? S_OK : SELFREG_E_CLASS;
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}

HRESULT DllUnregisterServer() {
  try {
    return Factory().UpdateRegistry(false) ? S_OK : SELFREG_E_CLASS;
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}

void DllSetHostDesktop(IHostDesktop* Desktop) { addin_module::SetDesktop(Desktop); }
