// Base64 as the service reads and writes it (standard alphabet, "=" padding).
//
// Written on this side of the wire on purpose: the service must not share the client's
// encoder, so that a misreading of the format on one side shows up on the other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testservice {

// Encodes bytes. With mime_lines, a CR LF pair follows every 76 output characters
// (never at the end), as MIME bodies carry it; otherwise one line.
std::string base64_encode(std::string_view bytes, bool mime_lines = false);

// Decodes text, ignoring CR and LF anywhere. Any other character outside the alphabet,
// a length that is not a multiple of 4 or misplaced padding gives nullopt.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace testservice
