// AES: decryption of the defaults file that an installation places beside the programs,
// and protection of the secrets the library keeps in the registry.
//
// Defaults file:
// The file is base64 (MIME form, line breaks ignored) of:
//   8 bytes   little-endian signed length L of the plain text
//   n x 16    AES cipher text in ECB mode (each block alone, no chaining), the plain text
//             zero-padded to whole blocks
// and the first L decrypted bytes are UTF-8 INI text. The key is the passphrase's bytes
// cut or zero-padded to 16, 24 or 32 bytes for AES-128, -192 or -256.
#pragma once

#include <istream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

// Key-size selector: 0, 1, 2 for 128, 192 and 256 bits. The suite uses ks256.
enum TKeySize { ks128 = 0, ks192 = 1, ks256 = 2 };

// The passphrase of the defaults file: the environment variable VELMO_DEFAULTS_PASSPHRASE
// when it is set and not empty, else the built-in one. Installations that encrypt their
// defaults file with a passphrase of their own set it there; the file format is the same.
std::string DefaultsPassphrase();

// The plain text of a defaults file's content Text (a leading UTF-8 byte-order mark and
// surrounding blanks are ignored). Empty on any failure: Text is not base64, the length
// field is negative or larger than the cipher text, the cipher text is not whole blocks,
// or the decrypted text is not UTF-8 (which is what a wrong passphrase gives).
std::string DecryptString(std::string_view Text, std::string_view Passphrase, TKeySize KeySize);

// Reads the decoded form (length field and cipher text) from Stream to its end and
// returns a new stream over the first L decrypted bytes, positioned at its start; nullptr
// on the failures DecryptString names.
std::unique_ptr<std::stringstream> DecryptStream(std::istream& Stream, std::string_view Key,
                                                 TKeySize KeySize);

// Protected values (user name, password, tokens, proxy credentials): ProtectText seals the
// UTF-8 text with the user's data-protection key (platform/data_protection.h) and writes
// the sealed bytes as the library's MIME base64 (76-character lines separated by CR LF).
// Only the same user on the same machine can open it again.

// Whether the data protection can be used: the user's key can be read or created. Checked
// once successfully per process (later calls answer at once); a failure is checked again.
bool LoadCrypt32();

// The protected form of Text; empty for an empty Text and when protection fails or is not
// available. A secret is never stored in the scrambled form below, which anyone can read
// back: without the data protection it is not stored and the user is asked again.
std::string ProtectText(const std::string& Text);
// The text of a protected value; empty for an empty value and for anything that does not
// open (changed, made by another user, not base64), so the user is simply asked again.
// A value in the scrambled form (its first character is one of " " to "*", which base64
// never starts with) is read with UnscrambleText, so values written that way still read.
std::string UnprotectText(const std::string& Text);

// The suite's scrambled form of Text, for reading values written that way: four leading
// characters (32 + filler length, 32 + marker length, 32 + (text length mod 200),
// 32 + key), a fixed 3-character filler, a fixed 3-character marker XOR key, then each
// UTF-16 unit of Text XOR key; the key is drawn at random from 1 to 14 for each call.
// XOR with a key below 16 keeps surrogate pairs paired, so the result is valid UTF-8.
// This hides nothing from anyone who looks: it is no protection.
std::string ScrambleText(const std::string& Text);
// The text of a scrambled value: skips filler and marker by their stored lengths (neither
// is compared) and takes every remaining unit XOR key, so texts of 200 characters or more
// survive. Empty for an empty text and on any error (too short, lengths that do not fit).
std::string UnscrambleText(const std::string& Text);
