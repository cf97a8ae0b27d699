// SPDX-License-Identifier: Zlib
#include "app/output_name.h"
#include "app/output_name_parts.h"

#include <cstring>

namespace {

constexpr char name_prefix[] = "fade_";
constexpr char name_separator[] = "_";
constexpr char name_extension[] = "bmp";

}  // namespace

bool append_str(char *dst, const char *src)
{
    size_t dst_length = strnlen(dst, output_name_size);
    size_t src_length = strlen(src);
    if (dst_length >= output_name_size || src_length >= output_name_size - dst_length)
        return false;
    memcpy(dst + dst_length, src, src_length + 1);
    return true;
}

bool make_output_name(char *output_name, int32_t back_color, const char *rate_text,
                      const char *imgfilename)
{
    size_t length = sizeof name_prefix - 1;
    memcpy(output_name, name_prefix, length);
    output_name[length++] = back_color != 0 ? 'w' : 'b';
    output_name[length] = '\0';

    if (!append_str(output_name, rate_text) || !append_str(output_name, name_separator) ||
        !append_str(output_name, imgfilename))
        return false;

    // The first '.' of the whole text counts, even one in the rate or in a
    // directory part of the path. When "bmp" would not fit behind it the
    // name is refused rather than cut.
    char *dot = strchr(output_name, '.');
    if (dot == nullptr)
        return true;
    size_t kept = static_cast<size_t>(dot - output_name) + 1;
    if (kept + sizeof name_extension > output_name_size)
        return false;
    memcpy(dot + 1, name_extension, sizeof name_extension);
    return true;
}
