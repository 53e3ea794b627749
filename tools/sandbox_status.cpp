// Runs inside the command sandbox: starts the command and reports how it ended through an
// inherited pipe, because the sandbox's own exit status cannot tell "exit 137" from a kill.
//
//   quillomar-sandbox-status FD [-m BYTES] [-t TASKS] [-f BYTES] PROGRAM [ARGUMENT...]
//
// -m bounds each process's address space, -t the tasks of the sandbox's user, -f the size of
// each file written. Set here, inside the sandbox's user namespace, the task bound counts only
// the sandbox's own processes: set outside, it would count all of the user's.
// Writes to FD: "s0\n" once started, then "x<status>\n" after a normal exit, "k<signal>\n"
// after a killing signal, or "e<errno>\n" when PROGRAM could not be started. No other file
// descriptor above 2 reaches the command.
#include <sys/resource.h>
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

// Lowers one limit (both values); false when the number is bad or the call fails.
bool bound(int resource, const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || !end || *end != '\0' || *text == '\0') return false;
    rlimit lim{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    rlimit now{};
    if (::getrlimit(resource, &now) == 0 && now.rlim_max != RLIM_INFINITY && now.rlim_max < lim.rlim_max)
        lim.rlim_cur = lim.rlim_max = now.rlim_max;
    return ::setrlimit(resource, &lim) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: quillomar-sandbox-status FD [-m BYTES] [-t TASKS] [-f BYTES] PROGRAM [ARGUMENT...]\n",
                   stderr);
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
    int first = 2;
    for (; first + 1 < argc && argv[first][0] == '-' && argv[first][1] != '\0' && argv[first][2] == '\0'; first += 2) {
        const char flag = argv[first][1];
        const int resource = flag == 'm' ? RLIMIT_AS : flag == 't' ? RLIMIT_NPROC : flag == 'f' ? RLIMIT_FSIZE : -1;
        if (resource < 0 || !bound(resource, argv[first + 1])) {
            std::fprintf(stderr, "quillomar-sandbox-status: bad limit %s %s\n", argv[first], argv[first + 1]);
            return 125;
        }
    }
    if (first >= argc) return 125;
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
        ::execv(argv[first], argv + first);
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
