// Generic credentials kept for the user (in place of the desktop's credential manager):
// a user name and a password per target name, sealed with the user's data-protection key
// (data_protection.h) and kept in the HKCU hive under "Software\Tarvik\Credentials\" as
// one value per target (hex of the sealed bytes). Only the same user can open them.
#pragma once

#include <optional>
#include <string>

namespace platform::credentials {

struct GenericCredential {
  std::string user;
  std::string password;
};

// Stores (or replaces) the credential of target; false when it cannot be sealed or written.
bool write_generic(const std::string& target, const GenericCredential& credential);
// The credential of target; nullopt when there is none or it does not open.
std::optional<GenericCredential> read_generic(const std::string& target);
// Deletes it; false when there was none.
bool delete_generic(const std::string& target);

}  // namespace platform::credentials
