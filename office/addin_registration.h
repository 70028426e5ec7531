// Registration records of an add-in module in the settings registry: the class (its
// class id, ProgID, module and threading model, type library and dispatch interface)
// under "Software\Classes", and the Office add-in key of each host application under
// "Software\Microsoft\Office\<application>\Addins\<ProgID>".
//
// Both go to the machine hive (HKLM) first. Class records that could not be written there
// go to the user's hive (HKCU) instead. The add-in keys move to the user's hive only when
// an error is raised while writing them; keys that do not open are skipped, so a user who
// may not write the machine hive writes none. A registration that wrote nothing is
// reported as failed: a module is never reported registered when nothing was written.
#pragma once

#include <string>
#include <vector>

namespace addin_registration {

struct TComClass {
  std::string ClassID;      // "{...}"
  std::string ProgID;       // library name, a point, class name
  std::string Description;  // the class's help string
  std::string LibID;
  std::string LibName;
  std::string LibVersion;   // "8.6"
  std::string IntfIID;
  std::string IntfName;
};

struct TOfficeAddinKeys {
  std::vector<std::string> Applications;  // in this order
  std::string ProgID;
  std::string Description;
  std::string FriendlyName;
};

// "Software\Microsoft\Office\<Application>\Addins\<ProgID>".
std::string OfficeAddinKey(const std::string& Application, const std::string& ProgID);

// The class records, module ModuleFile, apartment threading. False when neither hive
// could be written.
bool RegisterComClass(const TComClass& Class, const std::string& ModuleFile);
// Removes the class records from both hives where they exist.
void UnregisterComClass(const TComClass& Class);

// One pass over the applications in one hive (true: HKLM): registering opens each key
// (creating it) and writes "Description", "FriendlyName" and "LoadBehavior" = 3 (DWORD);
// a key that does not open is skipped; a failed write raises std::runtime_error.
// Unregistering deletes each key that exists. Returns how many keys were written or
// deleted.
int OfficeAddinPass(const TOfficeAddinKeys& Keys, bool Machine, bool Register);

// Registers the Office add-in keys: the machine pass, and the user's pass only when the
// machine pass raised (its own errors ignored). False when no key was written.
bool RegisterOfficeAddin(const TOfficeAddinKeys& Keys);
// Removes the keys from the machine hive, and from the user's hive only when the machine
// pass raised; errors of the user's pass are ignored.
void UnregisterOfficeAddin(const TOfficeAddinKeys& Keys);

// A module's whole registration: registering writes the class records (module
// ModuleFile) and then the add-in keys, false when either could not be written;
// unregistering removes both and is true.
bool UpdateAddinRegistration(const TComClass& Class, const TOfficeAddinKeys& Keys, const std::string& ModuleFile,
                             bool Register);

}  // namespace addin_registration
