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

inline constexpr char back_color_line[] = "back_color: %d\n";
inline constexpr char fade_line[] = "fade: %d\n";

inline constexpr char output_line[] = "output %s";
inline constexpr char output_name_too_long[] = "output name too long\n";

inline constexpr char startup_failed[] = "%s: %s\n";
inline constexpr char startup_failed_where[] = "WinMain() error";
inline constexpr char standard_stream_failed[] = "tintwalk: %s: %s\n";

}  // namespace app_messages
