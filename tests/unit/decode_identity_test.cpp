// SPDX-License-Identifier: Zlib
// The sandboxed decoder hands back, byte for byte, the surface that
// SDL_DisplayFormat makes in the run's own process.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_image.h>

#include <cstdlib>
#include <string>

#include "decode/decode.h"
#include "palette/palette.h"
#include "support/run_tool.h"

#ifdef TINTWALK_SANITIZED
// SDL_image has no frame pointers: only the slow unwinder reaches past it
// to IMG_LoadXCF_RW, whose leaks lsan.supp names.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
#endif

namespace {

class DecodeIdentity : public testing::TestWithParam<const char *> {
protected:
    static void SetUpTestSuite()
    {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_GE(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        screen = SDL_SetVideoMode(512, 512, 8, SDL_HWPALETTE);
        ASSERT_NE(screen, nullptr) << SDL_GetError();
        init_base_palette();
        SDL_SetPalette(screen, SDL_LOGPAL | SDL_PHYSPAL, base_palette, 0, palette_size);
    }
    static void TearDownTestSuite() { SDL_Quit(); }
    static SDL_Surface *screen;
};

SDL_Surface *DecodeIdentity::screen = nullptr;

SDL_Surface *display_format_in_process(const std::string &path)
{
    SDL_Surface *image = IMG_Load(path.c_str());
    if (image == nullptr)
        return nullptr;
    SDL_SetColorKey(image, 0, 255);
    SDL_SetAlpha(image, 0, SDL_ALPHA_OPAQUE);
    SDL_Surface *converted = SDL_DisplayFormat(image);
    SDL_FreeSurface(image);
    return converted;
}

// Where SDL_image itself is known to decode a format wrong on this
// architecture, in the run's process as much as in the child, the two
// cannot be told apart from a fault of the child's: the case is skipped,
// saying why. Null where it decodes right.
const char *known_library_fault(const std::string &fixture)
{
    std::string extension = fixture.substr(fixture.rfind('.') + 1);
#if SDL_BYTEORDER == SDL_BIG_ENDIAN
    if (extension == "webp")
        return "SDL_image 1.2.12 swaps red and blue of every WebP picture on big-endian machines";
#endif
    (void)extension;
    return nullptr;
}

TEST_P(DecodeIdentity, EqualsTheInProcessConversion)
{
    if (const char *fault = known_library_fault(GetParam()))
        GTEST_SKIP() << fault;
    std::string path = fixture_path(GetParam());
    // The child first: a library that sets itself up on first use must do
    // so inside the sandbox, as in the tool.
    decoder_child decoder = start_decoder(path.c_str());
    SDL_Surface *got = decode_picture(&decoder, screen->format);
    ASSERT_NE(got, nullptr);
    SDL_Surface *expected = display_format_in_process(path);
    ASSERT_NE(expected, nullptr) << SDL_GetError();

    EXPECT_EQ(got->w, expected->w);
    EXPECT_EQ(got->h, expected->h);
    ASSERT_EQ(got->pitch, expected->pitch);
    const SDL_PixelFormat *a = got->format, *b = expected->format;
    EXPECT_EQ(a->BitsPerPixel, b->BitsPerPixel);
    EXPECT_EQ(a->BytesPerPixel, b->BytesPerPixel);
    EXPECT_EQ(got->flags & (SDL_SRCCOLORKEY | SDL_SRCALPHA | SDL_RLEACCEL),
              expected->flags & (SDL_SRCCOLORKEY | SDL_SRCALPHA | SDL_RLEACCEL));
    ASSERT_NE(a->palette, nullptr);
    ASSERT_NE(b->palette, nullptr);
    ASSERT_EQ(a->palette->ncolors, b->palette->ncolors);
    EXPECT_EQ(memcmp(a->palette->colors, b->palette->colors,
                     sizeof(SDL_Color) * static_cast<size_t>(a->palette->ncolors)),
              0)
        << "palettes differ";
    // Row padding holds whatever the allocator left there; the picture is
    // the first w bytes of each row.
    for (int y = 0; y < got->h; y++) {
        const Uint8 *row_a = static_cast<const Uint8 *>(got->pixels) + y * got->pitch;
        const Uint8 *row_b = static_cast<const Uint8 *>(expected->pixels) + y * expected->pitch;
        ASSERT_EQ(memcmp(row_a, row_b, static_cast<size_t>(got->w)), 0) << "row " << y;
    }
    SDL_FreeSurface(got);
    SDL_FreeSurface(expected);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeIdentity,
                         testing::Values("rgb24.png", "rgb24.bmp", "photo.jpg", "grey.png",
                                         "paletted.png", "alpha.png", "transparent.gif",
                                         "large.png", "rgb24.pcx", "rgb24.tga", "rgb24.tif",
                                         "rgb24.ppm", "photo.webp", "paletted.xpm",
                                         "rgb24.xcf",
                                         // Every codec path of the decoder libraries.
                                         "rgb24-jpeg.tif", "rgb24-lzw.tif",
                                         "rgb24-deflate.tif", "rgb24-webp.tif",
                                         "rgb24-packbits.tif", "progressive.jpg",
                                         "full-chroma.jpg", "grey.jpg", "rgb48.png",
                                         "interlaced.png"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return test_case_name(info.param);
                         });

}  // namespace
