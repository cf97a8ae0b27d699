// SPDX-License-Identifier: Zlib
// Every text the command line prints, byte for byte as users and scripts see it.
#pragma once

namespace app_messages {

// No trailing newline on the argument errors: the tool has always ended them
// there, and scripts compare the bytes.
inline constexpr char usage[] =
    "usage: tintwalk imgfilename -[w(white) or b(black)] [fade rate(0: none, 255:fade_max)]";
inline constexpr char invalid_option[] = "invalid option";
inline constexpr char invalid_color_symbol[] = "invalid color symbol: %c";

// The answers to --help and --version, given alone; unlike the errors they
// end with a newline, as every tool's do.
inline constexpr char help_option[] = "--help";
inline constexpr char version_option[] = "--version";
inline constexpr char help_lines[] =
    "\n"
    "  imgfilename  the picture, in any format SDL_image 1.2 reads\n"
    "  -w, -b       fade toward white or black (only the letter after '-' counts)\n"
    "  fade rate    read like atoi: 0 leaves the colours, 255 or more fades all\n"
    "               the way, a negative rate fades the other way\n"
    "  --help       print this help and exit\n"
    "  --version    print the version and exit\n"
    "Writes fade_<w or b><rate>_<imgfilename>, with everything after its first '.'\n"
    "replaced by bmp. See tintwalk(1).\n";
inline constexpr char version_line[] = "tintwalk %s\n";
// After the version, as the GNU coding standards have it: the copyright
// line and the licence line, the licence being that of LICENSE.
inline constexpr char copyright_lines[] =
    "Copyright (C) 2026 the tintwalk developers\n"
    "License Zlib: zlib License <https://spdx.org/licenses/Zlib.html>.\n";

inline constexpr char back_color_line[] = "back_color: %d\n";
inline constexpr char fade_line[] = "fade: %d\n";

inline constexpr char output_line[] = "output %s";
inline constexpr char output_name_too_long[] = "output name too long\n";

inline constexpr char startup_failed[] = "%s: %s\n";
// Kept byte for byte, Windows' entry name and all: it is what the tool has
// always printed when SDL cannot start, and scripts may look for it.
inline constexpr char startup_failed_where[] = "WinMain() error";
inline constexpr char standard_stream_failed[] = "tintwalk: %s: %s\n";

}  // namespace app_messages
