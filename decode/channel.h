// SPDX-License-Identifier: Zlib
// What the decoder child hands back to the run, and how far it got.
//
// The child writes a picture_header and then the 8-bit pixels, row after
// row, into a pipe. It keeps a decode_report in memory it shares with the
// run, so that the run still knows the stage when the child dies. All of it
// comes from a process that may have been taken over by a hostile picture:
// the run checks every field before it uses one.
#pragma once

#include <cstdint>

enum decode_stage : int32_t {
    stage_starting,         // forked, not yet loading
    stage_loading,          // in SDL_image
    stage_converting,       // in SDL_DisplayFormat
    stage_sending,          // writing the pixels
    stage_done,             // every pixel written
    stage_load_refused,     // SDL_image refused the file; reason holds why
    stage_bad_size,         // the decoded surface failed the size check
    stage_convert_refused,  // SDL_DisplayFormat gave no surface; reason holds why
    stage_sandbox_failed,   // the sandbox could not be built; error_number holds why
    stage_count
};

inline constexpr int reason_size = 512;

struct decode_report {
    volatile int32_t stage;
    int32_t width;          // of the decoded surface, for stage_bad_size
    int32_t height;
    int32_t error_number;   // for stage_sandbox_failed
    char reason[reason_size];
};

struct picture_header {
    int32_t width;
    int32_t height;
    int32_t pitch;
    int32_t unused;
    uint64_t byte_count;  // pitch * height
};
