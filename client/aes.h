// AES: protection of the secrets the library keeps in the registry (user name, password,
// tokens, proxy credentials).
//
// ProtectText seals the UTF-8 text with the user's data-protection key
// (platform/data_protection.h) and writes the sealed bytes as the library's MIME base64
// (76-character lines separated by CR LF). Only the same user on the same machine can
// open it again.
#pragma once

#include <string>

// The protected form of Text; empty for an empty Text and when protection fails.
std::string ProtectText(const std::string& Text);
// The text of a protected value; empty for an empty value and for anything that does not
// open (changed, made by another user, not base64), so the user is simply asked again.
std::string UnprotectText(const std::string& Text);
