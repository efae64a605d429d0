/*
 * Turns the bytes of an icon file into .icns bytes for a bundle, or into a reason for refusing
 * them. An .icns input passes through unchanged, while a square PNG of a listed size is wrapped,
 * still encoded as it was, as the single entry of a new .icns. Other input is named by its leading
 * bytes so that the refusal can say what was given. Everything works on bytes in memory, and no
 * pixel is decoded.
 */
#include "launcher_bundle/bundle_icon.hpp"

#include <cstdint>

#include "text/affixes.hpp"

namespace launcher_bundle {
namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kIcnsMagic = "icns";

// Reads four bytes from `at` without a bounds check: the caller must have made sure that `at + 4`
// is within `bytes`.
std::uint32_t big_endian_at(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    // Without the cast, a byte such as 0x89 could be sign-extended where char is signed, and set
    // all the higher bits.
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

void put_big_endian(std::string& out, std::uint32_t value) {
    // `shift` must stay signed: the loop ends when it reaches -8.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The PNG entry types of the .icns format, one per side in pixels.
struct PngType {
    unsigned side;
    const char* type;
};
constexpr PngType kPngTypes[] = {
    {16, "icp4"}, {32, "icp5"}, {64, "icp6"}, {128, "ic07"}, {256, "ic08"}, {512, "ic09"}, {1024, "ic10"},
};

const char* png_type_for(unsigned side) {
    for (const PngType& t : kPngTypes)
        if (t.side == side) return t.type;
    return nullptr;
}

}  // namespace

std::string image_kind(std::string_view bytes) {
    using text::starts_with;
    if (starts_with(bytes, kIcnsMagic)) return "an .icns icon";
    if (starts_with(bytes, kPngSignature)) return "a PNG image";
    if (starts_with(bytes, "\xff\xd8\xff")) return "a JPEG image";
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return "a GIF image";
    if (starts_with(bytes, "BM")) return "a BMP image";
    // The explicit length keeps the zero bytes: built from the bare literal, the view would end at
    // the first one.
    if (starts_with(bytes, std::string_view("II*\0", 4)) || starts_with(bytes, std::string_view("MM\0*", 4)))
        return "a TIFF image";
    if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP")
        return "a WebP image";
    if (starts_with(bytes, std::string_view("\0\0\1\0", 4))) return "a Windows .ico icon";
    if (starts_with(bytes, "<svg") || starts_with(bytes, "<?xml")) return "an SVG or other XML file";
    return "a file of no image format known here";
}

// On false, `width` and `height` are left untouched. The 24 bytes asked for are 8 of signature, 4
// of length, 4 of type and 4 for each side.
bool png_size(std::string_view bytes, unsigned& width, unsigned& height) {
    // The signature, then the IHDR chunk first: its length (13), its type,
    // then the width and the height, big-endian.
    if (!text::starts_with(bytes, kPngSignature) || bytes.size() < 24 || bytes.substr(12, 4) != "IHDR")
        return false;
    width = big_endian_at(bytes, 16);
    height = big_endian_at(bytes, 20);
    return true;
}

// `refusal` is set only when nothing is returned, and starts with "is" so that it can follow a
// name for the file.
std::optional<std::string> bundle_icon(std::string_view bytes, std::string& refusal) {
    const std::string kinds =
        "give an .icns file, or a square PNG of 16, 32, 64, 128, 256, 512 or 1024 pixels";
    if (text::starts_with(bytes, kIcnsMagic)) return std::string(bytes);
    unsigned width = 0;
    unsigned height = 0;
    if (!text::starts_with(bytes, kPngSignature)) {
        refusal = "is " + image_kind(bytes) + ": " + kinds;
        return std::nullopt;
    }
    if (!png_size(bytes, width, height)) {
        refusal = "is a PNG image whose header is cut short: " + kinds;
        return std::nullopt;
    }
    // Both 512 x 256 and 48 x 48 end as nullptr here, and so share one refusal that gives the
    // measured size.
    const char* type = width == height ? png_type_for(width) : nullptr;
    if (type == nullptr) {
        refusal = "is a PNG image of " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels: " + kinds;
        return std::nullopt;
    }
    // 'icns', the whole file's length, then one entry: its type, its
    // length with its own 8 bytes, and the PNG as it is.
    std::string icns(kIcnsMagic);
    // For a PNG of 1000 bytes this writes 1016, and the entry's length below is 1008.
    put_big_endian(icns, static_cast<std::uint32_t>(8 + 8 + bytes.size()));
    icns += type;
    put_big_endian(icns, static_cast<std::uint32_t>(8 + bytes.size()));
    icns += bytes;
    return icns;
}

// "App.png" becomes "App.icns", "App.Png" becomes "App.Png.icns", and a bare ".png" becomes
// ".png.icns", since stripping it would leave no stem.
std::string icon_file_name(std::string_view given_name, bool made_from_png) {
    std::string name(given_name);
    if (!made_from_png) return name;
    for (const std::string_view png : {".png", ".PNG"}) {
        if (text::ends_with(name, png) && name.size() > png.size())
            return name.substr(0, name.size() - png.size()) + ".icns";
    }
    return name + ".icns";
}

}  // namespace launcher_bundle
