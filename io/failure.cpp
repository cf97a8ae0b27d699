// SPDX-License-Identifier: Zlib
#include "io/failure.h"

#include <cstring>
#include <utility>

failure system_failure(const char *what, int number, std::string path)
{
    failure f;
    f.what = what;
    f.number = number;
    f.path = std::move(path);
    return f;
}

failure library_failure(const char *what, std::string reason)
{
    failure f;
    f.what = what;
    f.reason = std::move(reason);
    return f;
}

std::string failure_text(const failure &f)
{
    // A failure with neither a reason nor a number, such as a read that met the end of the data,
    // gives an empty string, not strerror's text for 0.
    if (!f.reason.empty() || f.number == 0)
        return f.reason;
    return strerror(f.number);
}
