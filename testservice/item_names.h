// How the service tells two item names apart: without regard to case, each character by
// its simple upper-case form, so "Ä.txt" and "ä.TXT" name one item while "ß" and "SS"
// stay two. Bytes that are not UTF-8 are compared as they are (ASCII letters aside).
#pragma once

#include <string>

namespace testservice {

bool same_item_name(const std::string& a, const std::string& b);

}  // namespace testservice
