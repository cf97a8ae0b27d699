// SPDX-License-Identifier: Zlib
// Turning a failed decode into its failure, and a failure into its lines.
#include "decode/failure.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <utility>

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

failure load_failure(std::string reason)
{
    return library_failure(decode_messages::load_call, std::move(reason));
}

failure conversion_failure(std::string reason)
{
    return library_failure(decode_messages::conversion_call, std::move(reason));
}

// The failure of the call the child was in: the conversion, or the load.
failure stage_failure(bool conversion, std::string reason)
{
    return conversion ? conversion_failure(std::move(reason)) : load_failure(std::move(reason));
}

// A reason SDL gave, cleaned; a blank one says that there was none.
std::string cleaned_reason(const std::string &reason)
{
    if (is_blank(reason))
        return decode_messages::no_reason;
    return clean_line(reason.c_str());
}

std::string invalid_size(int32_t width, int32_t height)
{
    return format(decode_messages::invalid_size, static_cast<int>(width), static_cast<int>(height));
}

failure stopped_by(int sig, bool conversion)
{
    const char *name = strsignal(sig);
    std::string reason = name != nullptr ? name : "";
    if (is_blank(reason))
        return stage_failure(conversion, decode_messages::no_reason);
    return stage_failure(conversion,
                         format(conversion ? decode_messages::conversion_stopped
                                           : decode_messages::decoding_stopped,
                                reason.c_str()));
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

// Why the child handed back no picture, from the stage its report gives
// where the report fits how it ended.
failure reported_failure(const decode_report &report, const received_results &got,
                         const child_ending &ended)
{
    failure generic = load_failure(
        format(decode_messages::decoding_exited, ended.code == CLD_EXITED ? ended.status : -1));
    if (!report_fits(report, got, ended))
        return generic;
    switch (report.stage) {
    case stage_load_refused:
        return load_failure(cleaned_reason(reported_reason(report)));
    case stage_bad_size:
        return load_failure(invalid_size(report.width, report.height));
    case stage_convert_refused:
        return conversion_failure(cleaned_reason(reported_reason(report)));
    case stage_sandbox_failed:
        // Where seccomp is not to be had (qemu-user, some containers):
        // nothing is decoded without it.
        if (!is_known_error(report.error_number))
            return load_failure(decode_messages::no_reason);
        return load_failure(format(decode_messages::no_sandbox, strerror(report.error_number)));
    case stage_channels_failed:
        return load_failure(cleaned_reason(error_reason(report.error_number)));
    case stage_xcf_too_new:
        if (report.xcf_version >= first_misread_xcf_version &&
            report.xcf_version <= last_xcf_version)
            return load_failure(format(decode_messages::xcf_not_supported,
                                       static_cast<int>(report.xcf_version)));
        break;
    case stage_done:
        // Said it was done, but the pixels did not all arrive.
        return load_failure(invalid_size(got.header.width, got.header.height));
    default:
        break;
    }
    return generic;
}

// Why nothing was delivered, before the report has its say: what the run
// saw itself outweighs it.
failure ending_failure(const decode_report &report, const received_results &got,
                       const child_ending &ended)
{
    bool conversion = in_conversion(report.stage);
    if (ended.stalled)
        return stage_failure(conversion, format(conversion ? decode_messages::conversion_no_answer
                                                           : decode_messages::decoding_no_answer,
                                                decode_stall_seconds));
    if (got.no_surface)
        return conversion_failure(cleaned_reason(got.no_surface_reason));
    if (got.invalid)
        return load_failure(invalid_size(got.header.width, got.header.height));
    if (ended.code == CLD_KILLED || ended.code == CLD_DUMPED) {
        if (ended.status == SIGKILL && ended.at_cpu_kill_limit)
            return stopped_by(SIGXCPU, conversion);
        return stopped_by(ended.status, conversion);
    }
    return reported_failure(report, got, ended);
}

}  // namespace

failure start_failure(const failure &start)
{
    return load_failure(cleaned_reason(error_reason(start.number)));
}

failure decode_failure(const decode_report &report, const received_results &got,
                       const child_ending &ended, const char *imgfilename)
{
    failure why = ending_failure(report, got, ended);
    // The open's error goes with any ending at which the child says the
    // load was refused, whether or not the rest of its report is believed.
    bool refused = !ended.stalled && ended.code == CLD_EXITED && report.stage == stage_load_refused;
    if (refused && is_known_error(report.open_error)) {
        why.number = report.open_error;
        why.path = imgfilename;
    }
    return why;
}

std::string failure_line(const failure &f)
{
    if (!failed(f))
        return std::string();
    return format(decode_messages::failure_line, f.what, failure_text(f).c_str());
}

std::string cannot_open_line(const failure &f)
{
    if (!is_known_error(f.number))
        return std::string();
    return format(decode_messages::cannot_open, f.path.c_str(), strerror(f.number));
}
