// SPDX-License-Identifier: Zlib
// Arbitrary argument texts through the argument rules and the output-name
// builder. The input is split at zero bytes into the arguments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/arguments.h"
#include "app/output_name_parts.h"
#include "signals/exit_status.h"

namespace {

// Aborting is what makes the fuzzer record the input as a crash. The message goes to stderr
// because LLVMFuzzerInitialize sends stdout to /dev/null.
[[noreturn]] void broken(const char *what)
{
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

// The expected fade rate, worked out apart from the code under test. strtoll skips leading blanks
// and stops at the first character that is no digit, so "12x" gives 12 and "x" gives 0;
// "3000000000" is clamped to 2147483647.
int32_t reference_rate(const char *text)
{
    long long value = strtoll(text, nullptr, 10);  // saturates at 64 bits
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Each argument in a heap block of exactly its size, so that reading past
// its end is caught.
std::unique_ptr<char[]> exact_copy(const std::string &text)
{
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

// Rebuilds the name with std::string and compares both the verdict and the text. Picture "a.png",
// rate "10" and a nonzero back_color give "fade_w10_a.png", then "fade_w10_a.bmp". The output
// block is exactly output_name_size long, so that a write past it is caught too.
void check_output_name(const std::string &picture, int32_t back_color, const std::string &rate)
{
    auto picture_copy = exact_copy(picture), rate_copy = exact_copy(rate);
    std::unique_ptr<char[]> str(new char[output_name_size]);
    bool built = make_output_name(str.get(), back_color, rate_copy.get(), picture_copy.get());

    std::string expected = std::string("fade_") + (back_color ? "w" : "b") + rate + "_" + picture;
    bool fits = expected.size() <= output_name_size - 1;
    // The first dot of the whole name counts, even one in the rate: rate "1.5" with "a.png" gives
    // "fade_w1.bmp".
    size_t dot = expected.find('.');
    if (fits && dot != std::string::npos) {
        // Both lengths must fit: the name before the cut, tested above, and the one after it,
        // which is longer when fewer than three characters follow the dot.
        fits = dot + 1 + 3 <= output_name_size - 1;
        expected = expected.substr(0, dot + 1) + "bmp";
    }
    if (built != fits)
        broken(built ? "a name that does not fit was built" : "a name that fits was refused");
    if (built && expected != str.get())
        broken("the name differs from the rule");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The argument rules print their messages; keep the fuzzer's log clean.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> args = {"tintwalk"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < 6; i++) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    // The text after the last zero byte is an argument even when empty, so an empty input still
    // gives one empty argument. Once six are held, the rest of the input is ignored.
    if (args.size() < 6)
        args.push_back(current);

    // Growing this vector moves the pointers, not the blocks, so those in argv stay valid.
    std::vector<std::unique_ptr<char[]>> owned;
    std::vector<char *> argv;
    for (const auto &arg : args) {
        owned.push_back(exact_copy(arg));
        argv.push_back(owned.back().get());
    }
    argv.push_back(nullptr);

    // main asks this first; only a lone --help or --version is answered.
    bool answered = answer_help_or_version(static_cast<int>(args.size()), argv.data());
    bool asks = args.size() == 2 && (args[1] == "--help" || args[1] == "--version");
    if (answered != asks)
        broken("--help or --version answered against the rules");

    run_settings settings{};
    int status = check_arguments(static_cast<int>(args.size()), argv.data(), &settings);
    if (status != exit_ok && status != exit_usage)
        broken("unexpected status");
    // Only the first two characters of the option count: "-white" is accepted like "-w".
    bool acceptable = args.size() == 4 && args[2].size() >= 2 && args[2][0] == '-' &&
                      (args[2][1] == 'w' || args[2][1] == 'b');
    if ((status == exit_ok) != acceptable)
        broken("accepted or refused against the rules");
    if (status == exit_ok) {
        if (settings.back_color != (args[2][1] == 'w' ? 255 : 0))
            broken("wrong back_color");
        if (settings.fade_rate != reference_rate(args[3].c_str()))
            broken("wrong fade_rate");
        // Compares addresses, not texts.
        if (settings.imgfilename != argv[1] || settings.rate_text != argv[3])
            broken("arguments were copied, not used in place");
    }
    // Runs for refused arguments as well, so the name builder also meets rates and pictures from
    // command lines that check_arguments turns down.
    if (args.size() >= 4)
        check_output_name(args[1], args[2].size() > 1 && args[2][1] == 'b' ? 0 : 255, args[3]);
    return 0;
}
