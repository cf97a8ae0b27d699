// SPDX-License-Identifier: Zlib
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

bool xvfb_found()
{
    return TINTWALK_XVFB[0] != '\0';
}

xvfb_server::~xvfb_server()
{
    stop_xvfb(this);
}

void stop_xvfb(xvfb_server *server)
{
    if (server->pid > 0) {
        kill(server->pid, SIGTERM);
        waitpid(server->pid, nullptr, 0);
    }
    server->pid = -1;
    server->display.clear();
    server->socket.clear();
}

// Xvfb picks a free display number itself and writes it to the pipe once it
// accepts connections. -noreset keeps it from resetting when the last client
// leaves, which would refuse the client that connects next.
void start_xvfb(xvfb_server *server)
{
    int ready[2];
    if (pipe(ready) != 0)
        return;
    // Made before the fork: the child only makes async-signal-safe calls.
    std::string fd = std::to_string(ready[1]);
    server->pid = fork();
    if (server->pid == 0) {
        close(ready[0]);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        execl(TINTWALK_XVFB, "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp",
              "-screen", "0", "1024x768x24", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    std::string number;
    pollfd fds{ready[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&fds, 1, 30000) > 0) {
        char buffer[32];
        ssize_t n = read(ready[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, static_cast<size_t>(n));
    }
    close(ready[0]);
    if (number.find('\n') == std::string::npos)
        return;
    number.erase(number.find('\n'));
    server->display = ":" + number;
    server->socket = "/tmp/.X11-unix/X" + number;
}
