/*
 * Runs the driver installer once and provides the helpers it is built from. RunDriveInstall parses
 * the switches, refuses an unusable product name before anything else, and requires the package
 * file beside the installer. It then installs or uninstalls through the TDriverKit it was given.
 * An install refused with access denied restarts the installer elevated with the same request;
 * other kit errors during install are shown, while uninstall errors fail silently. TFsKitDriverKit
 * forwards only the product name to the platform kit.
 */
#include "driveinstall/drive_install.h"

#include "client/ascii_text.h"
#include "client/qxutils_extras.h"
#include "platform/fskit_errors.h"
#include "platform/fskit_module.h"
#include "platform/prompts.h"

#include <exception>
#include <filesystem>

namespace {

// The Windows error code for access denied. Only this code, raised by an install, leads to the
// elevated restart.
constexpr std::uint32_t kErrorAccessDenied = 5;

// A lone "/" or "-" is not a switch; anything longer that starts with either one is, for example
// "-ID=x".
bool is_switch(const std::string& p) { return p.size() > 1 && (p[0] == '/' || p[0] == '-'); }

// Uses the error_code overload, so a path that cannot be checked counts as missing instead of
// throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

void Show(const std::string& Caption, const std::string& Text, platform::MessageIcon Icon) {
  platform::prompts()->message_box(Caption, Text, platform::MessageButtons::Ok, Icon);
}

}  // namespace

TInstallCommandLine ParseInstallCommandLine(const std::vector<std::string>& Params) {
  TInstallCommandLine c;
  // Later switches override earlier ones. Parameters that are not switches are skipped unless a
  // bare "id=" takes one as its value.
  for (std::size_t i = 0; i < Params.size(); ++i) {
    const std::string& p = Params[i];
    if (!is_switch(p)) continue;
    const std::string body = p.substr(1);
    // Only the name is lowered for matching. The value is cut from body, so "/ID=Acme.Disk" keeps
    // "Acme.Disk" with its original case.
    const std::string name = ascii::lower(body);
    if (name == "uninstall") {
      c.Uninstall = true;
    } else if (name == "silent") {
      c.Silent = true;
    } else if (name.rfind("id=", 0) == 0) {
      std::string value = body.substr(3);
      if (!value.empty() && value[0] == ':') value.erase(0, 1);
      // {"/id=", "Acme.Disk"} takes "Acme.Disk" and skips past it with ++i. {"/id=", "/silent"}
      // leaves the value empty, so "/silent" is still read as a switch.
      if (value.empty() && i + 1 < Params.size() && !Params[i + 1].empty() &&
          Params[i + 1][0] != '/' && Params[i + 1][0] != '-')
        value = Params[++i];
      // An empty value leaves HasProductId and any earlier id untouched.
      if (!value.empty()) {
        c.HasProductId = true;
        c.ProductId = value;
      }
    }
  }
  return c;
}

bool IsValidProductName(const std::string& Name) {
  // The limit counts bytes, and any byte outside the listed set fails, including every non-ASCII
  // byte.
  if (Name.empty() || Name.size() > 100 || Name == "." || Name == "..") return false;
  for (char ch : Name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '.' || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

std::string CaptionForProduct(const std::string& ProductName) {
  std::string caption = ProductName;
  for (char& c : caption)
    if (c == '.') c = ' ';
  return caption;
}

std::vector<std::string> ElevatedParameters(const TInstallCommandLine& CommandLine) {
  std::vector<std::string> params{"/install"};
  if (CommandLine.HasProductId) params.push_back("/id=" + CommandLine.ProductId);
  if (CommandLine.Silent) params.push_back("/silent");
  return params;
}

// The package path, SupportPnP and the module mask are ignored; the platform kit receives only the
// product name.
void TFsKitDriverKit::Install(const std::string& /*PackagePath*/, const std::string& ProductName,
                              bool /*SupportPnP*/, std::uint32_t /*ModulesToInstall*/,
                              bool& RebootNeeded) {
  platform::fskit::install(ProductName, RebootNeeded);
}

void TFsKitDriverKit::Uninstall(const std::string& /*PackagePath*/, const std::string& ProductName,
                                bool& RebootNeeded) {
  platform::fskit::uninstall(ProductName, RebootNeeded);
}

std::string SystemErrorText(std::uint32_t Code, const std::string& Message) {
  return "System Error.  Code: " + std::to_string(Code) + ".\r\n" + Message;
}

int RunDriveInstall(const std::vector<std::string>& Params, const std::string& InstallerPath,
                    TDriverKit& Kit) {
  const TInstallCommandLine commandLine = ParseInstallCommandLine(Params);
  std::string productName = kDefaultProductName;
  std::string caption = kDefaultInstallerCaption;
  // The package is looked for next to the installer. An installer path with no folder uses ".",
  // giving "./" followed by the package name.
  const std::string folder = std::filesystem::path(InstallerPath).parent_path().string();
  const std::string packagePath = (folder.empty() ? std::string(".") : folder) + "/" + kDriverPackageName;

  if (commandLine.HasProductId) {
    // The product name becomes a file name of the kit: a name that cannot be one is
    // refused before anything is touched.
    if (!IsValidProductName(commandLine.ProductId)) {
      Show(caption, "The product name \"" + commandLine.ProductId + "\" is not valid.",
           platform::MessageIcon::Error);
      return kInstallExitBadCommandLine;
    }
    productName = commandLine.ProductId;
    caption = CaptionForProduct(productName);
  }

  // Checked for both install and uninstall, after the name check, so the message carries the right
  // caption.
  if (!exists(packagePath)) {
    Show(caption,
         "The required installation file was not found.\r\r" + packagePath + "\r\rPlease install the " +
             caption + " properly.",
         platform::MessageIcon::Error);
    return kInstallExitFailed;
  }

  // Installing refused for lack of rights: the same request again, elevated. The elevated
  // run reports the outcome itself.
  auto elevate = [&] {
    // Returns Ok as soon as the elevated start is accepted, without waiting for its result. A
    // refused start returns Failed.
    return RunElevated(InstallerPath, ElevatedParameters(commandLine)) ? kInstallExitOk : kInstallExitFailed;
  };

  bool rebootNeeded = false;
  if (!commandLine.Uninstall) {
    try {
      Kit.Install(packagePath, productName, false, kModulesToInstall, rebootNeeded);
    } catch (const platform::fskit::Error& e) {
      if (e.code() == kErrorAccessDenied) return elevate();
      Show(caption, SystemErrorText(e.code(), e.what()), platform::MessageIcon::Error);
      return kInstallExitFailed;
    } catch (const std::exception&) {
      // Any other exception fails without a message.
      return kInstallExitFailed;
    }
    // Silent suppresses only the success notice; the install errors above are shown either way.
    if (!commandLine.Silent) {
      Show(caption,
           rebootNeeded ? "Please restart Windows to complete the device driver installation."
                        : "The device driver installation has been completed.\r\rIt is recommended to "
                          "restart Windows.",
           platform::MessageIcon::Information);
    }
    return kInstallExitOk;
  }

  try {
    // Any uninstall failure returns Failed with no message and no elevation, whatever its code.
    Kit.Uninstall(packagePath, productName, rebootNeeded);
  } catch (const std::exception&) {
    return kInstallExitFailed;  // removing is never elevated: it fails silently
  }
  // The legacy name is tried only when the default product was removed. Its failure is ignored,
  // and it can only add a reboot: default false and legacy true gives true.
  if (productName == kDefaultProductName) {
    // A driver left by an earlier release under its old name goes too.
    try {
      bool legacyReboot = false;
      Kit.Uninstall(packagePath, kLegacyProductName, legacyReboot);
      rebootNeeded = rebootNeeded || legacyReboot;
    } catch (...) {
    }
  }
  // Without a reboot, uninstalling shows nothing even when Silent is off.
  if (rebootNeeded && !commandLine.Silent)
    Show(caption, "Please restart Windows to complete the device driver uninstallation.",
         platform::MessageIcon::Information);
  return kInstallExitOk;
}
