// SPDX-License-Identifier: Zlib
// What a taken-over decoder child can write on its standard error, in
// chunks of every size, through the cleaner that stands between it and the
// user's terminal: what comes out is valid UTF-8 with no control character
// but newline and tab, never longer than what went in, and the same
// however the text was cut.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "decode/clean.h"
#include "fuzz/chunks.h"

namespace {

[[noreturn]] void broken(const char *what)
{
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

// Valid UTF-8, no C0 control but those kept, no DEL, no C1.
void check_clean(const std::string &text, bool keep_line_breaks)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text.data());
    size_t size = text.size();
    for (size_t at = 0; at < size;) {
        unsigned char lead = bytes[at];
        if (lead < 0x80) {
            bool kept = keep_line_breaks && (lead == '\n' || lead == '\t');
            if ((lead < 0x20 && !kept) || lead == 0x7f)
                broken("a control character passed");
            at++;
            continue;
        }
        size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                        : lead >= 0xe0 && lead <= 0xef ? 3
                        : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                       : 0;
        if (length == 0 || at + length > size)
            broken("not a valid UTF-8 lead, or a sequence cut off");
        unsigned long code = lead & (0xff >> (length + 1));
        for (size_t i = 1; i < length; i++) {
            if ((bytes[at + i] & 0xc0) != 0x80)
                broken("a sequence without its continuation");
            code = (code << 6) | (bytes[at + i] & 0x3f);
        }
        unsigned long smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < smallest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            broken("an overlong form, a surrogate or a code point past U+10FFFF");
        if (code >= 0x80 && code <= 0x9f)
            broken("a C1 control passed");
        at += length;
    }
}

std::string clean_in_chunks(const char *text, size_t size, chunker *chunks, bool keep_line_breaks)
{
    text_cleaner cleaner = make_text_cleaner(keep_line_breaks);
    std::string out;
    while (size > 0) {
        size_t chunk = next_chunk(chunks, size);
        clean_text(&cleaner, text, chunk, &out);
        text += chunk;
        size -= chunk;
    }
    finish_text(&cleaner, &out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    chunker chunks = make_chunker(&data, &size);
    const char *text = reinterpret_cast<const char *>(data);
    for (bool keep_line_breaks : {true, false}) {
        chunker again = chunks;
        std::string cut = clean_in_chunks(text, size, &again, keep_line_breaks);
        text_cleaner whole_cleaner = make_text_cleaner(keep_line_breaks);
        std::string whole;
        clean_text(&whole_cleaner, text, size, &whole);
        finish_text(&whole_cleaner, &whole);
        if (cut != whole)
            broken("the cuts changed the text");
        if (whole.size() > size)
            broken("the text grew");
        check_clean(whole, keep_line_breaks);
    }
    std::string line(text, size);
    std::string cleaned = clean_line(line.c_str());
    if (cleaned.size() > line.size())
        broken("the line grew");
    check_clean(cleaned, false);
    return 0;
}
