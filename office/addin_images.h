// The buttons' images of the add-ins, 32 by 32 icons kept in the module as PNG bytes
// (made at build time by tools/make_addin_images.cpp).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace addin_images {

// The image of that name (letter case not minded: "CloudFileOpen", "CLOUDFILEOPEN"), or
// nullptr when the module holds none.
const std::vector<std::uint8_t>* FindImage(std::string_view Name);

}  // namespace addin_images
