// SPDX-License-Identifier: Zlib
// Turning a failed decode into its message.
#include "decode/failure.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "decode/clean.h"
#include "decode/messages.h"
#include "signals/time_limits.h"

namespace {

constexpr char white_space[] = " \t\n\v\f\r";

template <typename... Values>
std::string format(const char *message, Values... values)
{
    int length = snprintf(nullptr, 0, message, values...);
    if (length < 0)
        return std::string();
    std::string text(static_cast<size_t>(length) + 1, '\0');
    snprintf(&text[0], text.size(), message, values...);
    text.resize(static_cast<size_t>(length));
    return text;
}

bool in_conversion(int32_t stage)
{
    return stage == stage_converting || stage == stage_sending;
}

bool is_blank(const std::string &text)
{
    return text.find_first_not_of(white_space) == std::string::npos;
}

// A reason SDL gave, cleaned; a blank one says that there was none.
std::string with_reason(const char *message, const char *no_reason, const std::string &reason)
{
    if (is_blank(reason))
        return no_reason;
    return format(message, clean_line(reason.c_str()).c_str());
}

std::string load_reason(const std::string &reason)
{
    return with_reason(decode_messages::load_failed, decode_messages::no_reason, reason);
}

std::string conversion_reason(const std::string &reason)
{
    return with_reason(decode_messages::conversion_failed, decode_messages::conversion_no_reason,
                       reason);
}

std::string invalid_size(int32_t width, int32_t height)
{
    return format(decode_messages::invalid_size, static_cast<int>(width), static_cast<int>(height));
}

std::string stopped_by(int sig, bool conversion)
{
    const char *name = strsignal(sig);
    std::string reason = name != nullptr ? name : "";
    if (is_blank(reason))
        return conversion ? decode_messages::conversion_no_reason : decode_messages::no_reason;
    return format(conversion ? decode_messages::conversion_stopped
                             : decode_messages::decoding_stopped,
                  reason.c_str());
}

// The reason field, up to its first zero or its end, whichever the child
// left.
std::string reported_reason(const decode_report &report)
{
    return std::string(report.reason, strnlen(report.reason, sizeof report.reason));
}

// An error number the C library has a name for, on this architecture; 0
// is no error at all. The child's number is its word, and a taken-over
// child may send any.
bool is_known_error(int32_t error_number)
{
    return error_number != 0 && strerrorname_np(error_number) != nullptr;
}

// The reason an error number gives, or none where it names no error.
std::string error_reason(int32_t error_number)
{
    return is_known_error(error_number) ? strerror(error_number) : "";
}

// Whether the child ended as its report says it would have: a child that
// gave up at a stage that says why exits with child_gave_up_status, having
// handed back nothing; one that was done exits with child_done_status, and
// is here only because its pixels did not all arrive. Any other report is
// not believed.
bool report_fits(const decode_report &report, const received_results &got,
                 const child_ending &ended)
{
    if (ended.code != CLD_EXITED)
        return false;
    if (report.stage == stage_done)
        return ended.status == child_done_status && !got.complete;
    return ended.status == child_gave_up_status && bytes_received(got) == 0;
}

}  // namespace

std::string start_failure_message(int error_number)
{
    return load_reason(error_reason(error_number));
}

std::string failure_message(const decode_report &report, const received_results &got,
                            const child_ending &ended)
{
    bool conversion = in_conversion(report.stage);
    if (ended.stalled)
        return format(conversion ? decode_messages::conversion_no_answer
                                 : decode_messages::decoding_no_answer,
                      decode_stall_seconds);
    if (got.no_surface)
        return conversion_reason(got.no_surface_reason);
    if (got.invalid)
        return invalid_size(got.header.width, got.header.height);
    if (ended.code == CLD_KILLED || ended.code == CLD_DUMPED) {
        if (ended.status == SIGKILL && ended.at_cpu_kill_limit)
            return stopped_by(SIGXCPU, conversion);
        return stopped_by(ended.status, conversion);
    }
    std::string generic =
        format(decode_messages::decoding_exited, ended.code == CLD_EXITED ? ended.status : -1);
    if (!report_fits(report, got, ended))
        return generic;
    switch (report.stage) {
    case stage_load_refused:
        return load_reason(reported_reason(report));
    case stage_bad_size:
        return invalid_size(report.width, report.height);
    case stage_convert_refused:
        return conversion_reason(reported_reason(report));
    case stage_sandbox_failed:
        // Where seccomp is not to be had (qemu-user, some containers):
        // nothing is decoded without it.
        if (!is_known_error(report.error_number))
            return decode_messages::no_reason;
        return format(decode_messages::no_sandbox, strerror(report.error_number));
    case stage_channels_failed:
        return load_reason(error_reason(report.error_number));
    case stage_xcf_too_new:
        if (report.xcf_version >= first_misread_xcf_version &&
            report.xcf_version <= last_xcf_version)
            return format(decode_messages::xcf_not_supported, static_cast<int>(report.xcf_version));
        break;
    case stage_done:
        // Said it was done, but the pixels did not all arrive.
        return invalid_size(got.header.width, got.header.height);
    default:
        break;
    }
    return generic;
}

std::string open_failure_line(const decode_report &report, const child_ending &ended,
                              const char *imgfilename)
{
    bool refused = !ended.stalled && ended.code == CLD_EXITED && report.stage == stage_load_refused;
    if (!refused || !is_known_error(report.open_error))
        return std::string();
    return format(decode_messages::cannot_open, imgfilename, strerror(report.open_error));
}
