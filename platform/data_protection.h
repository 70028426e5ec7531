// Data protection: secrets sealed under a key that only this user can read.
//
// AES-256-GCM with a random 32-byte key per user, kept in folders::settings_dir()/
// protect.key (mode 0600), created on first use. Two processes that create it at once end
// up with the same key: each writes a private temporary file and links it into place; the
// loser drops its own and reads the winner's.
//
// Blob layout (binary; callers that store it in text encode it themselves):
//   byte 0        version, 1
//   bytes 1..12   random nonce
//   bytes 13..n-17 ciphertext (as long as the plaintext)
//   last 16 bytes GCM tag over version byte (as associated data) and ciphertext
// A blob is therefore 29 bytes longer than its plaintext.
//
// unprotect fails (nullopt) on any changed, missing or added byte and on a blob sealed
// under another key; it never returns unauthenticated bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::data_protection {

// Seals bytes (any content, also empty) under the user's key; nullopt when the key file
// cannot be read or created.
std::optional<std::string> protect(std::string_view bytes);

// Opens a blob made by protect; nullopt when it is not authentic or the key is unreadable.
std::optional<std::string> unprotect(std::string_view blob);

// The same with an explicit 32-byte key (nullopt for another key size).
std::optional<std::string> protect_with(std::string_view key, std::string_view bytes);
std::optional<std::string> unprotect_with(std::string_view key, std::string_view blob);

// Path of the user's key file. Throws folders::UnsafeFolder when the settings folder is
// not private (protect and unprotect then fail).
std::string key_file();

}  // namespace platform::data_protection
