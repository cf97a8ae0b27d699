// SPDX-License-Identifier: Zlib
// Text from the decoder child, made safe for the user's terminal.
//
// The child may have been taken over by the picture, so whatever it writes
// could be escape sequences that retitle, recolour or reprogram the
// terminal. Valid UTF-8 text passes unchanged; every control character
// (C0 but newline and tab, DEL, C1 whether raw or UTF-8 encoded) and every
// byte that does not begin a valid UTF-8 sequence becomes '?'.
#pragma once

#include <cstddef>
#include <string>

struct text_cleaner {
    bool keep_line_breaks;      // newline and tab pass (standard error) or not (a reason)
    unsigned char pending[4];   // a sequence cut off by the end of the last chunk
    size_t pending_length;
};

text_cleaner make_text_cleaner(bool keep_line_breaks);

// Appends the cleaned form of size bytes to *out. A UTF-8 sequence that the
// chunk ends inside is held back until the next chunk completes it.
void clean_text(text_cleaner *cleaner, const char *bytes, size_t size, std::string *out);

// The text has ended: a sequence still held back is cut off, and becomes '?'.
void finish_text(text_cleaner *cleaner, std::string *out);

// The whole of a zero-terminated text, cleaned, without newlines or tabs.
std::string clean_line(const char *text);
