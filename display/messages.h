// SPDX-License-Identifier: Zlib
// Every text the display and the run print, byte for byte.
#pragma once

namespace display_messages {

// "Initialisation failed" in Japanese, in Shift-JIS, with no newline: the
// tool has always written these exact 20 bytes.
inline constexpr char init_failed[] =
    "\x8F\x89\x8A\xFA\x89\xBB\x82\xC9\x8E\xB8\x94\x73\x82\xB5\x82\xDC\x82\xB5\x82\xBD";

// Beside the bytes above, on standard error and in ASCII: SDL's reason, for
// the user who cannot read them or whose terminal shows them garbled.
inline constexpr char display_failed[] = "tintwalk: cannot open the display: %s\n";

// On standard error, once, where the user named no video driver and no
// display could show the window: the run goes on without one.
inline constexpr char no_window[] = "tintwalk: no window: %s\n";
inline constexpr char display_not_set[] = "DISPLAY is not set";
inline constexpr char cannot_connect[] = "cannot connect to ";

inline constexpr char convert_failed[] = "SDL_ConvertSurface: %s\n";

}  // namespace display_messages
