// SPDX-License-Identifier: Zlib
// Making the decoder child's text safe for the user's terminal.
#include "decode/clean.h"

#include <cstring>

namespace {

constexpr char replacement = '?';
constexpr unsigned char delete_character = 0x7f;
constexpr unsigned char first_c1_in_utf8 = 0x80;  // C2 80 .. C2 9F are U+0080 .. U+009F
constexpr unsigned char last_c1_in_utf8 = 0x9f;

bool is_continuation(unsigned char byte)
{
    return byte >= 0x80 && byte <= 0xbf;
}

// The length of the UTF-8 sequence that lead begins, and the range its
// second byte must lie in (which rules out overlong forms, surrogates and
// code points past U+10FFFF); 0 when lead begins none.
size_t sequence_length(unsigned char lead, unsigned char *second_low, unsigned char *second_high)
{
    *second_low = 0x80;
    *second_high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf)
        return 2;
    if (lead >= 0xe0 && lead <= 0xef) {
        if (lead == 0xe0)
            *second_low = 0xa0;
        if (lead == 0xed)
            *second_high = 0x9f;
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        if (lead == 0xf0)
            *second_low = 0x90;
        if (lead == 0xf4)
            *second_high = 0x8f;
        return 4;
    }
    return 0;
}

// How many bytes at bytes[0..available) form a valid sequence: its length
// when complete, 0 when it is invalid, and -1 when it is a valid start that
// the available bytes end inside.
long valid_prefix(const unsigned char *bytes, size_t available)
{
    unsigned char low = 0, high = 0;
    size_t length = sequence_length(bytes[0], &low, &high);
    if (length == 0)
        return 0;
    for (size_t i = 1; i < length; i++) {
        if (i >= available)
            return -1;
        bool fits = i == 1 ? bytes[i] >= low && bytes[i] <= high : is_continuation(bytes[i]);
        if (!fits)
            return 0;
    }
    return static_cast<long>(length);
}

bool is_kept_control(unsigned char byte, bool keep_line_breaks)
{
    return keep_line_breaks && (byte == '\n' || byte == '\t');
}

// Cleans bytes[0..size); returns how many were used, leaving a cut-off
// sequence at the end unused when more may follow.
size_t clean_bytes(const unsigned char *bytes, size_t size, bool keep_line_breaks,
                   bool more_follows, std::string *out)
{
    size_t at = 0;
    while (at < size) {
        unsigned char byte = bytes[at];
        if (byte < 0x80) {
            bool control = byte < 0x20 || byte == delete_character;
            out->push_back(control && !is_kept_control(byte, keep_line_breaks)
                               ? replacement
                               : static_cast<char>(byte));
            at++;
            continue;
        }
        long length = valid_prefix(bytes + at, size - at);
        if (length < 0 && more_follows)
            break;
        if (length <= 0) {
            out->push_back(replacement);
            at++;
            continue;
        }
        bool c1 = byte == 0xc2 && bytes[at + 1] >= first_c1_in_utf8 &&
                  bytes[at + 1] <= last_c1_in_utf8;
        if (c1)
            out->push_back(replacement);
        else
            out->append(reinterpret_cast<const char *>(bytes + at), static_cast<size_t>(length));
        at += static_cast<size_t>(length);
    }
    return at;
}

}  // namespace

text_cleaner make_text_cleaner(bool keep_line_breaks)
{
    return text_cleaner{keep_line_breaks, {0, 0, 0, 0}, 0};
}

void clean_text(text_cleaner *cleaner, const char *bytes, size_t size, std::string *out)
{
    const unsigned char *input = reinterpret_cast<const unsigned char *>(bytes);
    // Complete the sequence the last chunk ended inside, one byte at a time:
    // at most three bytes are ever held back.
    while (cleaner->pending_length > 0 && size > 0) {
        cleaner->pending[cleaner->pending_length++] = *input++;
        size--;
        size_t used = clean_bytes(cleaner->pending, cleaner->pending_length,
                                  cleaner->keep_line_breaks, true, out);
        memmove(cleaner->pending, cleaner->pending + used, cleaner->pending_length - used);
        cleaner->pending_length -= used;
    }
    size_t used = clean_bytes(input, size, cleaner->keep_line_breaks, true, out);
    memcpy(cleaner->pending + cleaner->pending_length, input + used, size - used);
    cleaner->pending_length += size - used;
}

void finish_text(text_cleaner *cleaner, std::string *out)
{
    clean_bytes(cleaner->pending, cleaner->pending_length, cleaner->keep_line_breaks, false, out);
    cleaner->pending_length = 0;
}

std::string clean_line(const char *text)
{
    text_cleaner cleaner = make_text_cleaner(false);
    std::string out;
    clean_text(&cleaner, text, strlen(text), &out);
    finish_text(&cleaner, &out);
    return out;
}
