// Runs inside the command sandbox: starts the command and reports how it ended through an
// inherited pipe, because the sandbox's own exit status cannot tell "exit 137" from a kill.
//
//   quillomar-sandbox-status FD PROGRAM [ARGUMENT...]
//
// Writes to FD: "s0\n" once started, then "x<status>\n" after a normal exit, "k<signal>\n"
// after a killing signal, or "e<errno>\n" when PROGRAM could not be started. No other file
// descriptor above 2 reaches the command.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void put(int fd, char kind, int value) {
    char line[32];
    int n = std::snprintf(line, sizeof line, "%c%d\n", kind, value);
    while (n > 0) {
        ssize_t w = ::write(fd, line, static_cast<size_t>(n));
        if (w < 0 && errno == EINTR) continue;
        break;
    }
}

void close_from(unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < 65536; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: quillomar-sandbox-status FD PROGRAM [ARGUMENT...]\n", stderr);
        return 125;
    }
    char* end = nullptr;
    long fd_value = std::strtol(argv[1], &end, 10);
    if (!end || *end != '\0' || fd_value < 3 || fd_value > 1023) {
        std::fputs("quillomar-sandbox-status: bad descriptor\n", stderr);
        return 125;
    }
    const int fd = static_cast<int>(fd_value);
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return 125;
    put(fd, 's', 0);

    pid_t child = ::fork();
    if (child < 0) {
        put(fd, 'e', errno);
        return 125;
    }
    if (child == 0) {
        // Only the three standard streams and the close-on-exec status pipe stay open.
        close_from(3, static_cast<unsigned>(fd) - 1);
        close_from(static_cast<unsigned>(fd) + 1, ~0U);
        ::execv(argv[2], argv + 2);
        put(fd, 'e', errno);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 125;
    }
    if (WIFEXITED(status)) {
        put(fd, 'x', WEXITSTATUS(status));
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        put(fd, 'k', WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return 125;
}
