// SPDX-License-Identifier: Zlib
// Why a step failed, as one value: made where the call that failed is,
// returned unchanged through every frame above it, and put into words only
// by the one place in each module that prints (doc/errors.md).
#pragma once

#include <string>

struct failure {
    // The call or step that failed; nullptr while nothing has.
    const char *what = nullptr;
    // The error number it gave, where the system said why; 0 where not.
    int number = 0;
    // The library's or the tool's own words, where they say why instead
    // of an error number, or say it as the user has always read it.
    std::string reason;
    // The file or folder it was about, where that is not the name the
    // caller handed down.
    std::string path;
};

inline bool failed(const failure &f)
{
    return f.what != nullptr;
}

// A call that failed with the error number number, about path if given.
failure system_failure(const char *what, int number, std::string path = std::string());
// A call that failed for the reason its library gave.
failure library_failure(const char *what, std::string reason);

// The words the tool prints for f: its reason where it has one, else the
// system's text for its error number, else nothing.
std::string failure_text(const failure &f);
