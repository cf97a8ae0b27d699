// SPDX-License-Identifier: Zlib
// Every text the decoder prints, byte for byte.
#pragma once

namespace decode_messages {

// The calls a failed decode is told as, the first word of its line.
inline constexpr char load_call[] = "IMG_Load";
inline constexpr char conversion_call[] = "SDL_DisplayFormat";

// The line on standard output: the call, then why it gave nothing.
inline constexpr char failure_line[] = "%s: %s\n";

// Why, as the line gives it after the call's name.
inline constexpr char no_reason[] = "no reason given by the decoder";
inline constexpr char invalid_size[] = "invalid picture size %dx%d";
inline constexpr char xcf_not_supported[] = "XCF version %d is not supported";
inline constexpr char decoding_stopped[] = "decoding stopped: %s";
inline constexpr char no_sandbox[] = "decoding stopped: no sandbox on this system: %s";
inline constexpr char decoding_exited[] = "decoding stopped: exit status %d";
inline constexpr char decoding_no_answer[] = "decoding stopped: no answer in %d s";
inline constexpr char conversion_stopped[] = "conversion stopped: %s";
inline constexpr char conversion_no_answer[] = "conversion stopped: no answer in %d s";

// On standard error, beside the load failure above: the system's reason
// for a picture the decoder could not open, or that is a folder.
inline constexpr char cannot_open[] = "tintwalk: cannot open %s: %s\n";

}  // namespace decode_messages
