#include "client/velmoapps_common.h"

#include "client/qxutils.h"
#include "platform/folders.h"

std::string LogFolder;

std::string AppDataFolder() {
  std::string base = LocalAppDataFolder();
  if (base.empty()) base = TempFolder();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Logs name the user's files and folders: keep them to the user as the per-user
  // application-data folder does elsewhere.
  const std::string folder = base + "/Tarvik";
  platform::folders::ensure_private_dir(folder);
  return folder + "/";
}

std::string LogsFolder() {
  const std::string folder = AppDataFolder() + "Logs";
  platform::folders::ensure_private_dir(folder);
  return folder;
}

void InitializeLogFolder() { LogFolder = LogsFolder(); }

void FinalizeLogFolder() { LogFolder.clear(); }
