// Writes 8-bit RGB images as PNG files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stui::shot {

// rgb holds h rows of w pixels from the top. False with a message on failure. May allocate.
bool writePng(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb, std::string& error);

} // namespace stui::shot
