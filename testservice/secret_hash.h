// Salted hashes and random tokens for the service's secrets (passwords, tokens), so that
// its data folder never holds one in clear.
#pragma once

#include <string>
#include <string_view>

namespace testservice {

// A fresh random token: 32 lower-case hex digits from the OpenSSL generator.
std::string random_token();

// "salt$hash" (hex) of secret with a fresh random salt (PBKDF2-HMAC-SHA256).
std::string hash_secret(std::string_view secret);

// Whether secret matches a value made by hash_secret (constant-time comparison).
bool secret_matches(std::string_view secret, std::string_view salted_hash);

// Hex SHA-256 of a token, for looking tokens up by their hash.
std::string token_digest(std::string_view token);

}  // namespace testservice
