#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace launcher_bundle {

// What a file's first bytes say it is, for a refusal: "an .icns icon", "a PNG
// image", "a JPEG image", ..., "a file of no image format known here".
std::string image_kind(std::string_view bytes);

// A PNG's width and height, from its first chunk, IHDR; false for bytes
// that are no PNG or whose header is cut short.
bool png_size(std::string_view bytes, unsigned& width, unsigned& height);

// The .icns a bundle holds for the icon `bytes`: an .icns file as it is, and
// a square PNG of one of a Mac icon's sizes (16, 32, 64, 128, 256, 512 or
// 1024 pixels) as the one entry of a new .icns, in the PNG form that macOS
// reads since 10.7 (type icp4, icp5, icp6, ic07, ic08, ic09 or ic10). Any
// other file gives nothing and `refusal`, which names what it is.
std::optional<std::string> bundle_icon(std::string_view bytes, std::string& refusal);

// The icon's file name in the bundle: a PNG's name with ".icns" in place of
// its ".png" (or added to it), any other name as it is.
std::string icon_file_name(std::string_view given_name, bool made_from_png);

}  // namespace launcher_bundle
