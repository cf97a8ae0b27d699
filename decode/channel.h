// SPDX-License-Identifier: Zlib
// What the run and the decoder child send each other, and how far the
// child got.
//
// The child is forked before the display opens and waits for a
// format_message: the palette of the window's 8-bit format, which
// exists only once the display is up. It then writes a picture_header and
// the 8-bit pixels, row after row, into a pipe. It keeps a decode_report
// in memory it shares with the run, so that the run still knows the stage
// when the child dies. All of it comes from a process that may have been
// taken over by a hostile picture: the run checks every field before it
// uses one, and reads the shared report once, into a copy of its own.
#pragma once

#include <SDL.h>

#include <cstddef>
#include <cstdint>

#include "palette/palette.h"

// The descriptors of the channel in the child, at fixed numbers so that the
// sandbox's filter can name the two it may write to: standard error, the
// results pipe the picture goes back through, and the format pipe, read
// before the filter goes up.
inline constexpr int sandbox_error_fd = 2;
inline constexpr int sandbox_results_fd = 3;
inline constexpr int format_fd = 4;

enum decode_stage : int32_t {
    stage_starting,         // forked, waiting for the display's format
    stage_loading,          // in SDL_image
    stage_converting,       // converting to the display's format
    stage_sending,          // writing the pixels
    stage_done,             // every pixel written
    stage_load_refused,     // SDL_image refused the file; reason holds why
    stage_bad_size,         // the decoded surface failed the size check
    stage_convert_refused,  // the conversion gave no surface; reason holds why
    stage_sandbox_failed,   // the sandbox could not be built; error_number holds why
    stage_xcf_too_new,      // an XCF version SDL_image misreads; xcf_version holds it
    stage_channels_failed,  // the child could not set its descriptors; error_number holds why
};

// How the child exits: with child_done_status once every pixel is written
// (stage_done), with child_gave_up_status at a stage that says why it gave
// up. The run believes a report only where the child's end fits it.
inline constexpr int child_done_status = 0;
inline constexpr int child_gave_up_status = 1;

// The XCF versions stage_xcf_too_new is for: SDL_image 1.2.12 misreads
// version 11 and later, and a version has three digits.
inline constexpr int first_misread_xcf_version = 11;
inline constexpr int last_xcf_version = 999;

inline constexpr int reason_size = 512;

struct decode_report {
    volatile int32_t stage;
    int32_t width;          // of the decoded surface, for stage_bad_size
    int32_t height;
    int32_t error_number;   // for stage_sandbox_failed and stage_channels_failed
    int32_t xcf_version;    // for stage_xcf_too_new
    int32_t open_error;     // why the picture could not be opened, or EISDIR for a folder; or 0
    char reason[reason_size];
};

struct format_message {
    int32_t bits_per_pixel;  // 1..8: a format with a palette
    int32_t color_count;     // 1..palette_size
    SDL_Color colors[palette_size];
};

struct picture_header {
    int32_t width;
    int32_t height;
    int32_t pitch;
    int32_t unused;
    uint64_t byte_count;  // pitch * height
};
