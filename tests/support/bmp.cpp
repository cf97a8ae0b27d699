// SPDX-License-Identifier: Zlib
#include "bmp.h"

namespace {

// Turns an uncompressed 8-bit BMP held in memory into a palette and rows of indices, top row
// first. read_bmp8 reads header fields through le, which has no bounds check, so the size test
// must come first. The picture is filled only after the header checks, so a refused file sets
// error and leaves picture as it was.
uint32_t le(const std::string &bytes, size_t at, int size)
{
    uint32_t value = 0;
    // Goes from the highest byte down: 36 04 00 00 gives 0x436, or 1078. The cast keeps a signed
    // char from spreading its sign into the upper bits.
    for (int i = size - 1; i >= 0; i--)
        value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

constexpr size_t file_header_size = 14;
constexpr size_t info_header_size = 40;

}  // namespace

bool read_bmp8(const std::string &bytes, bmp_picture *picture, std::string *error)
{
    auto fail = [error](const std::string &why) {
        *error = why;
        return false;
    };
    if (bytes.size() < file_header_size + info_header_size || bytes.compare(0, 2, "BM") != 0)
        return fail("not a BMP file");
    if (le(bytes, 2, 4) != bytes.size())
        return fail("file size field " + std::to_string(le(bytes, 2, 4)) + " but file has " +
                    std::to_string(bytes.size()) + " bytes");
    uint32_t pixel_offset = le(bytes, 10, 4);
    if (le(bytes, 14, 4) != info_header_size)
        return fail("not a BITMAPINFOHEADER");
    int32_t width = static_cast<int32_t>(le(bytes, 18, 4));
    int32_t height = static_cast<int32_t>(le(bytes, 22, 4));
    if (le(bytes, 26, 2) != 1 || le(bytes, 28, 2) != 8)
        return fail("not 8 bits per pixel");
    if (le(bytes, 30, 4) != 0)
        return fail("compressed");
    if (width <= 0 || height <= 0)
        return fail("not a bottom-up picture with positive size");
    uint32_t color_count = le(bytes, 46, 4);
    // Zero in this field stands for the full palette of 256 entries at this depth.
    if (color_count == 0)
        color_count = 256;
    size_t table = file_header_size + info_header_size;
    if (table + color_count * 4 > pixel_offset)
        return fail("colour table overlaps the pixels");
    // Rows are padded to a multiple of four bytes: width 5 takes 8, width 8 stays 8.
    size_t row_bytes = (static_cast<size_t>(width) + 3) / 4 * 4;
    if (pixel_offset + row_bytes * static_cast<size_t>(height) != bytes.size())
        return fail("pixel data does not fill the file exactly");

    picture->width = width;
    picture->height = height;
    picture->colors.clear();
    for (uint32_t i = 0; i < color_count; i++) {
        size_t at = table + i * 4;
        // Entries are stored blue, green, red, so the first and third bytes swap places; the
        // fourth goes into alpha as it is.
        picture->colors.push_back(SDL_Color{static_cast<Uint8>(bytes[at + 2]),
                                            static_cast<Uint8>(bytes[at + 1]),
                                            static_cast<Uint8>(bytes[at]),
                                            static_cast<Uint8>(bytes[at + 3])});
    }
    picture->indices.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    for (int32_t y = 0; y < height; y++) {
        // The file holds the bottom row first: with height 3, y 0 reads stored row 2.
        size_t row = pixel_offset + row_bytes * static_cast<size_t>(height - 1 - y);
        for (int32_t x = 0; x < width; x++)
            picture->indices[static_cast<size_t>(y) * static_cast<size_t>(width) +
                             static_cast<size_t>(x)] =
                static_cast<uint8_t>(bytes[row + static_cast<size_t>(x)]);
    }
    return true;
}
