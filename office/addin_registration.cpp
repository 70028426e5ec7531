/*
 * Writes and removes the registry records of an add-in class and the host applications' add-in
 * keys through platform::Registry, trying the machine hive before the user's hive. Write,
 * DeleteTree and OfficeAddinPass raise TRegistryError on failure, and the public functions turn
 * those errors into results. Registration writes the class records first and the add-in keys only
 * after they succeeded. Unregistration removes the class records from both hives and the add-in
 * keys from the machine hive, moving on to the user's hive only when the machine pass raised.
 */
#include "office/addin_registration.h"

#include "platform/registry.h"

#include <stdexcept>

namespace addin_registration {
namespace {

using platform::Registry;

// Every class key is built as this prefix followed by a relative path.
constexpr const char* kClasses = "\\Software\\Classes\\";
// The standard marshaller of dual automation interfaces.
constexpr const char* kOleAutomationProxy = "{00020424-0000-0000-C000-000000000046}";

// A distinct type for registry failures; callers catch std::exception, so any other standard error
// also ends a pass.
class TRegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens Key, creating it, and writes one string value; a failed open or a failed write raises,
// with the registry's last error in the message.
void Write(Registry& Reg, const std::string& Key, const std::string& Name, const std::string& Value) {
  if (!Reg.open_key(Key, true) || !Reg.write_string(Name, Value))
    throw TRegistryError("cannot write \"" + Key + "\": " + Reg.last_error());
}

// Deletes Key with its subkeys; true when it existed.
bool DeleteTree(Registry& Reg, const std::string& Key) {
  // A missing key returns false without raising, so deleting records that were never written is no
  // error.
  if (!Reg.key_exists(Key)) return false;
  if (Reg.open_key_read_only(Key)) {
    // Subkey names are copied out and the key closed before recursing, because each recursive call
    // opens keys on the same Registry object; children are deleted first so that Key has no
    // subkeys when it goes.
    const auto subkeys = Reg.key_names();
    Reg.close_key();
    for (const auto& sub : subkeys) DeleteTree(Reg, Key + "\\" + sub);
  }
  if (!Reg.delete_key(Key)) throw TRegistryError("cannot delete \"" + Key + "\": " + Reg.last_error());
  return true;
}

std::string Folder(const std::string& File) {
  const auto cut = File.rfind('/');
  // Unlike ModuleFolder, a path with no slash gives "" here; "/opt/x/lib.so" gives "/opt/x/",
  // which is written as HELPDIR.
  return cut == std::string::npos ? std::string() : File.substr(0, cut + 1);
}

// Writes in a fixed order (ProgID, CLSID, TypeLib, Interface); the first failed write raises and
// leaves the earlier keys in place, which RegisterComClass then deletes again.
void WriteComClass(Registry& Reg, const TComClass& C, const std::string& ModuleFile) {
  const std::string classes = kClasses;
  const std::string clsid = classes + "CLSID\\" + C.ClassID;
  Write(Reg, classes + C.ProgID, "", C.Description);
  Write(Reg, classes + C.ProgID + "\\Clsid", "", C.ClassID);
  Write(Reg, clsid, "", C.Description);
  Write(Reg, clsid + "\\ProgID", "", C.ProgID);
  Write(Reg, clsid + "\\InprocServer32", "", ModuleFile);
  Write(Reg, clsid + "\\InprocServer32", "ThreadingModel", "Apartment");
  Write(Reg, clsid + "\\TypeLib", "", C.LibID);
  Write(Reg, clsid + "\\Version", "", C.LibVersion);
  const std::string lib = classes + "TypeLib\\" + C.LibID + "\\" + C.LibVersion;
  Write(Reg, lib, "", C.LibName);
  Write(Reg, lib + "\\0\\linux64", "", ModuleFile);
  Write(Reg, lib + "\\FLAGS", "", "0");
  Write(Reg, lib + "\\HELPDIR", "", Folder(ModuleFile));
  const std::string intf = classes + "Interface\\" + C.IntfIID;
  Write(Reg, intf, "", C.IntfName);
  Write(Reg, intf + "\\ProxyStubClsid32", "", kOleAutomationProxy);
  Write(Reg, intf + "\\TypeLib", "", C.LibID);
  Write(Reg, intf + "\\TypeLib", "Version", C.LibVersion);
}

void DeleteComClass(Registry& Reg, const TComClass& C) {
  const std::string classes = kClasses;
  DeleteTree(Reg, classes + C.ProgID);
  DeleteTree(Reg, classes + "CLSID\\" + C.ClassID);
  DeleteTree(Reg, classes + "Interface\\" + C.IntfIID);
  const std::string lib = classes + "TypeLib\\" + C.LibID;
  DeleteTree(Reg, lib + "\\" + C.LibVersion);
  // After the version subkey is gone, the library key itself is deleted only when no other subkey
  // or value remains under it, so another version's records stay.
  if (Reg.open_key_read_only(lib)) {
    const bool empty = Reg.key_names().empty() && Reg.value_names().empty();
    Reg.close_key();
    if (empty) Reg.delete_key(lib);
  }
}

}  // namespace

std::string OfficeAddinKey(const std::string& Application, const std::string& ProgID) {
  return "Software\\Microsoft\\Office\\" + Application + "\\Addins\\" + ProgID;
}

bool RegisterComClass(const TComClass& Class, const std::string& ModuleFile) {
  // The first hive in which every write succeeds returns true, and the user's hive is then not
  // touched.
  for (const auto hive : {Registry::LocalMachine, Registry::CurrentUser}) {
    try {
      Registry reg(hive);
      WriteComClass(reg, Class, ModuleFile);
      return true;
    } catch (const std::exception&) {
      // Not writable here: what was written goes again, the user's own scope is next.
      try {
        // A fresh Registry removes the partial records from the failed hive; errors while cleaning
        // are ignored so the next hive is still tried.
        Registry reg(hive);
        DeleteComClass(reg, Class);
      } catch (const std::exception&) {
      }
    }
  }
  return false;
}

void UnregisterComClass(const TComClass& Class) {
  // Each hive is cleaned on its own; a failure in one does not stop the other.
  for (const auto hive : {Registry::LocalMachine, Registry::CurrentUser}) {
    try {
      Registry reg(hive);
      DeleteComClass(reg, Class);
    } catch (const std::exception&) {
    }
  }
}

int OfficeAddinPass(const TOfficeAddinKeys& Keys, bool Machine, bool Register) {
  Registry reg(Machine ? Registry::LocalMachine : Registry::CurrentUser);
  int done = 0;
  for (const auto& app : Keys.Applications) {
    // For "Word" and ProgID "A.B" this gives "\Software\Microsoft\Office\Word\Addins\A.B".
    const std::string key = "\\" + OfficeAddinKey(app, Keys.ProgID);
    if (Register) {
      if (!reg.open_key(key, true)) continue;  // no access to this key: skipped
      if (!reg.write_string("Description", Keys.Description) ||
          !reg.write_string("FriendlyName", Keys.FriendlyName) || !reg.write_dword("LoadBehavior", 3))
        throw TRegistryError("cannot write \"" + key + "\": " + reg.last_error());
      reg.close_key();
      // Counts only keys whose three values were all written; a skipped key adds nothing, so a
      // pass that opened no key returns 0.
      ++done;
    } else if (reg.key_exists(key)) {
      if (!reg.delete_key(key)) throw TRegistryError("cannot delete \"" + key + "\": " + reg.last_error());
      ++done;
    }
  }
  return done;
}

bool RegisterOfficeAddin(const TOfficeAddinKeys& Keys) {
  // Keys that do not open are no error: a user who may not write the machine hive
  // writes no key at all. Only an error raised while writing moves the whole pass to the
  // user's hive.
  try {
    // A machine pass that raised nothing but opened no key returns false here, and the user's pass
    // is then not tried.
    return OfficeAddinPass(Keys, true, true) > 0;
  } catch (const std::exception&) {
  }
  try {
    return OfficeAddinPass(Keys, false, true) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

void UnregisterOfficeAddin(const TOfficeAddinKeys& Keys) {
  // Returning after a machine pass that did not raise leaves the user's hive untouched, even when
  // that pass deleted nothing.
  try {
    OfficeAddinPass(Keys, true, false);
    return;
  } catch (const std::exception&) {
  }
  try {
    OfficeAddinPass(Keys, false, false);
  } catch (const std::exception&) {
  }
}

bool UpdateAddinRegistration(const TComClass& Class, const TOfficeAddinKeys& Keys, const std::string& ModuleFile,
                             bool Register) {
  // Unregistering reports true whatever could be removed.
  if (!Register) {
    UnregisterComClass(Class);
    UnregisterOfficeAddin(Keys);
    return true;
  }
  // When the class records cannot be written, no add-in key is written and false is returned.
  if (!RegisterComClass(Class, ModuleFile)) return false;
  return RegisterOfficeAddin(Keys);
}

}  // namespace addin_registration
