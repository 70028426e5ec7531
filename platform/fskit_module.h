// The kit's module status and its install and uninstall for the driver installer.
//
// On Linux the "driver" is FUSE itself: the module counts as installed when /dev/fuse
// can be opened for reading and writing and fusermount3 is present. Install and
// uninstall only record the product name in the machine folder (folders::machine_dir()).
#pragma once

#include <optional>
#include <string>

namespace platform::fskit {

// The module-status query: whether FUSE is usable (product and module are accepted for
// the caller's sake; every module of every product is FUSE).
bool module_installed(const std::string& product_name, int module);

// Whether device opens read-write and fusermount3 is found on search_path
// (":"-separated) or in /usr/bin or /bin.
bool fuse_available(const std::string& device, const std::string& search_path);

// fusermount3 on search_path, then in /usr/bin and /bin.
std::optional<std::string> find_fusermount(const std::string& search_path);

// Records the product as installed; reboot_needed is always false afterwards.
// Throws Error 87 for a product name that is not one plain file name, 5 when the
// machine folder may not be written, else the errno's Windows code.
void install(const std::string& product_name, bool& reboot_needed);
// Removes the record (nothing when there is none); errors as install.
void uninstall(const std::string& product_name, bool& reboot_needed);
// Whether install recorded the product.
bool product_recorded(const std::string& product_name);

}  // namespace platform::fskit
