// The driver installer's one pass: read the command line, install or remove the
// file-system driver through the kit, restart elevated when installing is refused for
// lack of rights, and tell the user the outcome in message boxes (platform/prompts.h).
//
// main.cpp calls RunDriveInstall with the real kit; tests pass a kit of their own and
// install a fake elevator (platform/elevation.h) and scripted prompts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The product name under which the kit registers the driver unless "id=" names another,
// and the name an earlier release used (removed together with the default product).
inline constexpr const char* kDefaultProductName = "JVQ.Disk";
inline constexpr const char* kLegacyProductName = "Quindle.Disk";
inline constexpr const char* kDefaultInstallerCaption = "Velmo Drive";
// The kit's driver package beside the installer.
inline constexpr const char* kDriverPackageName = "cbfs.cab";
// SupportPnP false; the kit's modules to install.
inline constexpr std::uint32_t kModulesToInstall = 0x00010001;

// Exit codes: the elevated restart was handed over or the work is done (0), the work
// failed (1), the command line named a product that cannot be a file name (2).
inline constexpr int kInstallExitOk = 0;
inline constexpr int kInstallExitFailed = 1;
inline constexpr int kInstallExitBadCommandLine = 2;

// The switches, each led by "/" or "-" in any letter case, anywhere on the line.
struct TInstallCommandLine {
  bool Uninstall = false;
  bool Silent = false;
  bool HasProductId = false;  // "id=" came with a value
  std::string ProductId;      // that value (a ":" right after "id=" is not part of it)
};

// "id=Name", "id=:Name", or "id=" alone followed by the next parameter when that is not
// a switch; "uninstall"; "silent". Anything else ("/install" among it) is ignored.
TInstallCommandLine ParseInstallCommandLine(const std::vector<std::string>& Params);

// Whether Name may be a product name: it becomes a file name of the kit's records, so it
// must be one plain component of letters, digits, ".", "_" and "-" (not "." or "..", at
// most 100 characters).
bool IsValidProductName(const std::string& Name);

// The caption of the message boxes for a product given with "id=": its name with every
// "." replaced by a blank.
std::string CaptionForProduct(const std::string& ProductName);

// The parameters of the elevated restart, which only installing makes: "/install", then
// "/id=<name>" when "id=" was given and "/silent" when it was, so the elevated run
// installs what this one was asked to.
std::vector<std::string> ElevatedParameters(const TInstallCommandLine& CommandLine);

// The kit's module install and uninstall. Both throw platform::fskit::Error (a Windows
// error code and a text) when they fail, and set RebootNeeded when they succeed.
class TDriverKit {
 public:
  virtual ~TDriverKit() = default;
  virtual void Install(const std::string& PackagePath, const std::string& ProductName,
                       bool SupportPnP, std::uint32_t ModulesToInstall, bool& RebootNeeded) = 0;
  virtual void Uninstall(const std::string& PackagePath, const std::string& ProductName,
                         bool& RebootNeeded) = 0;
};

// The kit of platform/fskit_module.h (the package path is only checked to exist).
class TFsKitDriverKit : public TDriverKit {
 public:
  void Install(const std::string& PackagePath, const std::string& ProductName, bool SupportPnP,
               std::uint32_t ModulesToInstall, bool& RebootNeeded) override;
  void Uninstall(const std::string& PackagePath, const std::string& ProductName,
                 bool& RebootNeeded) override;
};

// The error text of a failed kit call: "System Error.  Code: <code>.\r\n<message>".
std::string SystemErrorText(std::uint32_t Code, const std::string& Message);

// One run: Params without the program, InstallerPath the installer's own executable (its
// folder holds the package; the elevated restart starts it). Returns the exit code.
int RunDriveInstall(const std::vector<std::string>& Params, const std::string& InstallerPath,
                    TDriverKit& Kit);
