// SPDX-License-Identifier: Zlib
// Every text the decoder prints, byte for byte.
#pragma once

namespace decode_messages {

inline constexpr char load_failed[] = "IMG_Load: %s\n";
inline constexpr char no_reason[] = "IMG_Load: no reason given by the decoder\n";
inline constexpr char invalid_size[] = "IMG_Load: invalid picture size %dx%d\n";
inline constexpr char xcf_not_supported[] = "IMG_Load: XCF version %d is not supported\n";
inline constexpr char decoding_stopped[] = "IMG_Load: decoding stopped: %s\n";
inline constexpr char no_sandbox[] = "IMG_Load: decoding stopped: no sandbox on this system: %s\n";
inline constexpr char decoding_exited[] = "IMG_Load: decoding stopped: exit status %d\n";
inline constexpr char decoding_no_answer[] = "IMG_Load: decoding stopped: no answer in %d s\n";
inline constexpr char conversion_stopped[] = "SDL_DisplayFormat: conversion stopped: %s\n";
inline constexpr char conversion_no_answer[] =
    "SDL_DisplayFormat: conversion stopped: no answer in %d s\n";
inline constexpr char conversion_failed[] = "SDL_DisplayFormat: %s\n";
inline constexpr char conversion_no_reason[] =
    "SDL_DisplayFormat: no reason given by the decoder\n";

// On standard error, beside the load failure above: the system's reason
// for a picture the decoder could not open, or that is a folder.
inline constexpr char cannot_open[] = "tintwalk: cannot open %s: %s\n";

}  // namespace decode_messages
