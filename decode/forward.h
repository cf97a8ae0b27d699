// SPDX-License-Identifier: Zlib
// The decoder child's standard error, passed on to the user's: cleaned of
// anything a terminal would act on, at most a budget of it, and never
// waited for. Whatever the user's standard error does not take at once (a
// pipe nobody reads, a terminal held with Ctrl-S) is kept while the budget
// lasts and offered again, and dropped when the decoder is done: the run
// never blocks on its own standard error.
#pragma once

#include <cstddef>
#include <string>

#include "decode/clean.h"

struct error_forwarding {
    int to;                // the user's standard error
    size_t budget;         // how much more of the child's text the run reads
    text_cleaner cleaner;
    std::string waiting;   // cleaned, not yet taken by the user's standard error
    bool writable;         // false once a write to it has failed for good
};

// A decoder that floods standard error (libpng on some broken files
// writes megabytes a second) reaches the user's only this far; then the
// run stops reading it, and spends no more time on it.
inline constexpr size_t error_output_budget = 64 * 1024;

error_forwarding start_forwarding(int to);

// Reads what the child has written on fd (which poll found ready), cleans
// it and offers it to the user's standard error. Returns false once the
// run stops reading: at the end of the stream, or with the budget spent.
bool forward_error_output(int fd, error_forwarding *forwarding);

// Offers what is waiting to the user's standard error, taking only what it
// takes without waiting.
void offer_waiting_output(error_forwarding *forwarding);

// Whether text is waiting for the user's standard error to take more.
bool output_waiting(const error_forwarding &forwarding);
