// SPDX-License-Identifier: Zlib
// tintwalk: maps a picture onto a fixed 64-entry palette, fades the palette
// toward white or black, shows the result for half a second and writes it
// as an 8-bit indexed BMP.
//
// The app module is the command line around the run: this entry, the
// arguments and --help and --version (arguments.cpp), and the output
// file's name (output_name.cpp). main lists the run's steps in their
// order; the modules below carry each out, and none calls back up here.
#include <SDL.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "app/arguments.h"
#include "app/messages.h"
#include "app/output_name.h"
#include "decode/decode.h"
#include "display/display.h"
#include "display/run.h"
#include "io/failure.h"
#include "signals/exit_status.h"
#include "signals/signals.h"

namespace {

// The decoder runs in a forked copy of this process. Should a library end
// that copy with exit(), the routines below must leave alone the streams
// and the display, which belong to the run.
pid_t run_pid = 0;

// Standard output was closed when the run began; the /dev/null in its place
// takes the messages, but the user never sees them.
bool stdout_was_closed = false;

bool in_run_process()
{
    return getpid() == run_pid;
}

// A standard descriptor the caller closed would otherwise be the number
// the next open takes: the output file itself could become standard
// output and receive the messages.
void open_missing_standard_descriptors()
{
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd != fd) {
            // The lowest free number is fd itself; anything else means the
            // descriptors cannot be trusted at all.
            _exit(exit_failure);
        }
        if (fd == STDOUT_FILENO) {
            stdout_was_closed = true;
            note_standard_output_lost();
        }
    }
}

// Messages without a newline reach the terminal only because the streams
// are closed at exit. A close that fails means the user did not get the
// text, and the run must not claim success.
void close_standard_streams()
{
    if (!in_run_process())
        return;
    bool closed = true;
    failure closing;
    if (stdout_was_closed)
        closing = system_failure("fcntl", EBADF);
    if (fclose(stdout) != 0 && !failed(closing))
        closing = system_failure("fclose", errno);
    // The save flushes the stream before it puts the file in place; a
    // failure then is the stream's failure.
    int flush_error = settled_output_error();
    if (!failed(closing) && flush_error != 0)
        closing = system_failure("fflush", flush_error);
    if (failed(closing)) {
        fprintf(stderr, app_messages::standard_stream_failed, "standard output",
                failure_text(closing).c_str());
        closed = false;
    }
    if (fclose(stderr) != 0)
        closed = false;
    if (!closed)
        _exit(exit_failure);
}

// The one shutdown of SDL, on every path of the run: the window closes
// here, after main has returned.
void quit_sdl()
{
    if (in_run_process())
        quit_display();
}

// Linux's SDL brings no entry shim, so main does its work: start SDL without
// the parachute and arrange that at exit SDL goes down first and the
// streams are flushed and closed last (at-exit routines run in reverse).
bool start_sdl()
{
    if (SDL_Init(SDL_INIT_NOPARACHUTE) < 0) {
        fprintf(stderr, app_messages::startup_failed, app_messages::startup_failed_where,
                SDL_GetError());
        return false;
    }
    run_pid = getpid();
    atexit(close_standard_streams);
    atexit(quit_sdl);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    open_missing_standard_descriptors();
    install_signal_handlers();
    prepare_display_environment();
    if (!start_sdl())
        return exit_failure;
    if (answer_help_or_version(argc, argv))
        return exit_ok;
    run_settings settings;
    int status = check_arguments(argc, argv, &settings);
    if (status != exit_ok)
        return status;
    print_settings(&settings);

    // Forked before the display opens, so that the child never holds the
    // display's connection, shared memory or state.
    decoder_child decoder = start_decoder(settings.imgfilename);
    display_start display = init_display();
    if (!report_display_start(display, &decoder))
        return exit_failure;
    char str[output_name_size];  // the output file's name
    bool named = make_output_name(str, settings.back_color, settings.rate_text,
                                  settings.imgfilename);
    print_output_name(named ? str : nullptr);
    if (!named) {
        stop_decoder(&decoder);
        return exit_failure;
    }
    return run_pipeline(&decoder, str, settings.back_color, settings.fade_rate, display.window);
}
