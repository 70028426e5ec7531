// Registers or unregisters an add-in module, as an installer does:
//   velmo-regsvr [/u] MODULE.so
// Loads the module and calls its DllRegisterServer (DllUnregisterServer with /u or -u).
// Exit code 0 on success, 1 when the module refused, 2 on a wrong command line or a
// module that cannot be loaded.
#include "office/velmo_addin_entry.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>

int main(int argc, char** argv) {
  bool unregister = false;
  const char* module = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "/u") == 0 || std::strcmp(argv[i], "-u") == 0) unregister = true;
    else if (!module) module = argv[i];
    else module = nullptr, i = argc;  // more than one module: refused below
  }
  if (!module || argc > 3) {
    std::fprintf(stderr, "usage: velmo-regsvr [/u] MODULE.so\n");
    return 2;
  }
  // A path without "/" would be looked up in the library path: the named file is meant.
  std::string path = module;
  if (path.find('/') == std::string::npos) path = "./" + path;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "velmo-regsvr: %s\n", ::dlerror());
    return 2;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto call = reinterpret_cast<TDllRegisterServer>(::dlsym(handle, entry));
  if (!call) {
    std::fprintf(stderr, "velmo-regsvr: %s has no %s\n", path.c_str(), entry);
    return 2;
  }
  const hostmodel::HRESULT hr = call();
  if (hostmodel::Failed(hr)) {
    std::fprintf(stderr, "velmo-regsvr: %s failed with 0x%08X\n", entry, static_cast<unsigned>(hr));
    return 1;
  }
  return 0;
}
