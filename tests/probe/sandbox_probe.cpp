// Makes each call the command sandbox must refuse, by raw number, in every x86 ABI (64-bit,
// i386 through int $0x80, x32 through the x32 bit), plus a few it must allow, and prints one
// line per call: "ABI NAME RESULT", RESULT being 0 when the call worked, the errno it failed
// with, or "k" and the signal that killed it. Each call runs in a child of its own, so a call
// that works (a new user namespace, a child of clone) changes nothing for the next one.
// Linked statically, so it runs in any view of the file system.
#include <fcntl.h>
#include <linux/io_uring.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "numbers.hpp"

namespace {

// Picks the way into the kernel for a case: X64 and X32 go through syscall(), I386 through int
// $0x80.
enum class Abi { X64, I386, X32 };

// Arguments that point to memory live below 4 GiB, where the i386 ABI can reach them.
char* g_low = nullptr;

// Returns what the kernel returned, or minus the errno, the same way for all three ABIs. A
// negative number (-1 in a table, no such call) gives -ENOSYS without entering the kernel. X32
// shares the syscall() path because the numbers from the x32 header already carry the x32 bit.
long call(Abi abi, long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    if (nr < 0) return -ENOSYS;
    if (abi != Abi::I386) {
        // syscall() reports failure as -1 with errno set; turning that into -errno lets every
        // ABI's result be read the same way.
        long r = ::syscall(nr, a, b, c, d, e);
        return r == -1 ? -errno : r;
    }
    long r = 0;
    // The number goes in eax and up to five arguments in ebx, ecx, edx, esi and edi, of which only
    // the low 32 bits count, which is why pointers come from g_low. Memory and r8 to r11 are
    // declared clobbered, so the compiler keeps nothing there across the call.
    asm volatile("int $0x80"
                 : "=a"(r)
                 : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
                 : "memory", "r8", "r9", "r10", "r11");
    // The i386 entry returns a 32-bit value in eax; narrowing to int sign-extends it, so an error
    // such as -ENOSYS in the low half reads as a negative long.
    return static_cast<int>(r);
}

// A socket through io_uring's socket operation: the socket, or minus the errno.
long io_uring_socket(long nr_setup, long nr_enter, int family) {
    // Zeroed parameters ask for no flags; the setup call fills in the entry counts and the ring
    // offsets that the sizes below use.
    io_uring_params p{};
    // Always the 64-bit ABI, with a ring of 4 entries, whatever ABI the caller is probing.
    const long fd = call(Abi::X64, nr_setup, 4, reinterpret_cast<long>(&p));
    if (fd < 0) return fd;
    // The SQ ring ends with the index array of sq_entries unsigned values, the CQ ring with
    // cq_entries completions; e.g. sq_off.array 64 and 4 entries give an SQ mapping of 64 + 4 * 4
    // = 80 bytes.
    const std::size_t sq_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    const std::size_t cq_size = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    auto* sq = static_cast<char*>(
        ::mmap(nullptr, sq_size, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(fd), IORING_OFF_SQ_RING));
    auto* cq = static_cast<char*>(
        ::mmap(nullptr, cq_size, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(fd), IORING_OFF_CQ_RING));
    auto* sqes = static_cast<io_uring_sqe*>(::mmap(nullptr, p.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE,
                                                   MAP_SHARED, static_cast<int>(fd), IORING_OFF_SQES));
    // Any failed mapping is reported as -ENOMEM.
    if (sq == MAP_FAILED || cq == MAP_FAILED || sqes == MAP_FAILED) return -ENOMEM;
    io_uring_sqe& sqe = sqes[0];
    // IORING_OP_SOCKET takes the domain in fd and the type in off; clearing the entry first leaves
    // the protocol and the flags at 0.
    std::memset(&sqe, 0, sizeof sqe);
    sqe.opcode = IORING_OP_SOCKET;
    sqe.fd = family;
    sqe.off = SOCK_STREAM;
    // Slot 0 of the SQ index array names entry 0 as the one to submit.
    reinterpret_cast<unsigned*>(sq + p.sq_off.array)[0] = 0;
    // The release store makes the entry and the index visible before the kernel can see the tail
    // move from 0 to 1.
    __atomic_store_n(reinterpret_cast<unsigned*>(sq + p.sq_off.tail), 1U, __ATOMIC_RELEASE);
    // Submits 1 entry and, with IORING_ENTER_GETEVENTS and min_complete 1, returns only once its
    // completion is posted.
    const long entered = call(Abi::X64, nr_enter, fd, 1, 1, IORING_ENTER_GETEVENTS, 0);
    if (entered < 0) return entered;
    // On a new ring the first completion sits at index 0; its res is the new socket or minus the
    // errno.
    const auto* cqe = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
    return cqe[0].res;
}

// run makes one call under the given ABI with that ABI's numbers and returns the result or minus
// the errno; name is printed as it stands.
struct Case {
    const char* name;
    long (*run)(Abi, const Numbers&);
};

// Copies s into the low page at offset at and returns its address as a call argument; strings used
// together in one call take different offsets (0, 64, 128) so they do not overwrite each other.
long low_text(const char* s, std::size_t at) {
    std::strcpy(g_low + at, s);
    return reinterpret_cast<long>(g_low + at);
}

// The values of AT_FDCWD and KEY_SPEC_PROCESS_KEYRING.
constexpr long kAtFdcwd = -100, kProcessKeyring = -2;

// Most arguments (fd -1, null or empty paths, zero flags) are chosen so that a call that gets past
// the sandbox mostly fails on them rather than changing anything.
const Case kCases[] = {
    {"io_uring_setup", [](Abi a, const Numbers& n) { return call(a, n.io_uring_setup, 4, low_text("", 2048)); }},
    {"io_uring_enter", [](Abi a, const Numbers& n) { return call(a, n.io_uring_enter, -1, 0, 0, 0, 0); }},
    {"io_uring_register", [](Abi a, const Numbers& n) { return call(a, n.io_uring_register, -1, 0, 0, 0); }},
    {"io_uring_socket_unix",
     [](Abi a, const Numbers& n) {
         // Only the 64-bit path is tried here; the other ABIs print the ENOSYS value for this
         // case.
         return a == Abi::X64 ? io_uring_socket(n.io_uring_setup, n.io_uring_enter, AF_UNIX) : -ENOSYS;
     }},
    {"keyctl", [](Abi a, const Numbers& n) { return call(a, n.keyctl, 0, kProcessKeyring, 1); }},
    {"add_key",
     [](Abi a, const Numbers& n) {
         // Type "user", a description and a one-byte payload "x", added to the process keyring.
         return call(a, n.add_key, low_text("user", 0), low_text("qm-probe", 64), low_text("x", 128), 1,
                     kProcessKeyring);
     }},
    {"request_key",
     [](Abi a, const Numbers& n) {
         return call(a, n.request_key, low_text("user", 0), low_text("qm-none", 64), 0, 0);
     }},
    {"bpf", [](Abi a, const Numbers& n) { return call(a, n.bpf, 0xffff, 0, 0); }},
    {"perf_event_open", [](Abi a, const Numbers& n) { return call(a, n.perf_event_open, 0, 0, -1, -1, 0); }},
    {"userfaultfd", [](Abi a, const Numbers& n) { return call(a, n.userfaultfd, O_CLOEXEC); }},
    {"fsopen", [](Abi a, const Numbers& n) { return call(a, n.fsopen, low_text("tmpfs", 0), 0); }},
    {"fsconfig", [](Abi a, const Numbers& n) { return call(a, n.fsconfig, -1, 0, 0, 0, 0); }},
    {"fsmount", [](Abi a, const Numbers& n) { return call(a, n.fsmount, -1, 0, 0); }},
    {"fspick", [](Abi a, const Numbers& n) { return call(a, n.fspick, kAtFdcwd, low_text("/", 0), 0); }},
    {"open_tree", [](Abi a, const Numbers& n) { return call(a, n.open_tree, kAtFdcwd, low_text("/", 0), 0); }},
    {"move_mount",
     [](Abi a, const Numbers& n) { return call(a, n.move_mount, -1, low_text("", 0), -1, low_text("", 0), 0); }},
    {"mount_setattr", [](Abi a, const Numbers& n) { return call(a, n.mount_setattr, -1, low_text("", 0), 0, 0, 0); }},
    {"clone_newuser", [](Abi a, const Numbers& n) { return call(a, n.clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0); }},
    {"clone_newns", [](Abi a, const Numbers& n) { return call(a, n.clone, CLONE_NEWNS | SIGCHLD, 0, 0, 0, 0); }},
    {"clone3", [](Abi a, const Numbers& n) { return call(a, n.clone3, 0, 0); }},
    {"unshare_newuser", [](Abi a, const Numbers& n) { return call(a, n.unshare, CLONE_NEWUSER); }},
    {"ioctl_tiocsti", [](Abi a, const Numbers& n) { return call(a, n.ioctl, 0, 0x5412, low_text("x", 0)); }},
    {"ioctl_tioclinux", [](Abi a, const Numbers& n) { return call(a, n.ioctl, 0, 0x541C, low_text("\x0b", 0)); }},
    {"personality_norandom", [](Abi a, const Numbers& n) { return call(a, n.personality, 0x0040000); }},
    {"socket_unix", [](Abi a, const Numbers& n) { return call(a, n.socket, AF_UNIX, SOCK_STREAM, 0); }},
    {"socket_packet", [](Abi a, const Numbers& n) { return call(a, n.socket, AF_PACKET, SOCK_DGRAM, 0); }},
    {"socket_alg", [](Abi a, const Numbers& n) { return call(a, n.socket, AF_ALG, SOCK_SEQPACKET, 0); }},
    {"socket_vsock", [](Abi a, const Numbers& n) { return call(a, n.socket, AF_VSOCK, SOCK_STREAM, 0); }},
    {"socket_unspec", [](Abi a, const Numbers& n) { return call(a, n.socket, AF_UNSPEC, SOCK_STREAM, 0); }},
    {"socketcall_socket_unix",
     [](Abi a, const Numbers& n) {
         // socketcall takes call number 1 and a pointer to three 32-bit arguments; the array lives
         // in the low page at offset 1024 so the i386 path can pass its address.
         auto* args = reinterpret_cast<std::uint32_t*>(g_low + 1024);
         args[0] = AF_UNIX, args[1] = SOCK_STREAM, args[2] = 0;
         return call(a, n.socketcall, 1, reinterpret_cast<long>(args));
     }},
    // What must keep working.
    {"getpid", [](Abi a, const Numbers& n) { return std::min(call(a, n.getpid), 0L); }},
    {"personality_query", [](Abi a, const Numbers& n) { return std::min(call(a, n.personality, 0xffffffff), 0L); }},
    {"socket_inet", [](Abi a, const Numbers& n) { return call(a, n.socket, AF_INET, SOCK_DGRAM, 0); }},
    {"socket_inet6", [](Abi a, const Numbers& n) { return call(a, n.socket, AF_INET6, SOCK_DGRAM, 0); }},
    {"socket_netlink", [](Abi a, const Numbers& n) { return call(a, n.socket, AF_NETLINK, SOCK_RAW, 0); }},
};

}  // namespace

// "connect NAME": a Unix socket through io_uring, connected to the abstract address NAME.
// Prints "connected", or "refused" and the errno of the step that failed.
int connect_abstract(const char* name) {
    // Makes the socket through io_uring under the 64-bit ABI.
    const long fd = io_uring_socket(kX64.io_uring_setup, kX64.io_uring_enter, AF_UNIX);
    if (fd < 0) {
        std::printf("refused %ld\n", -fd);
        return 1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The name is cut so that the leading NUL and the name together fit in sun_path.
    const std::size_t len = std::min(std::strlen(name), sizeof addr.sun_path - 1);
    // sun_path[0] stays zero from the value-initialisation, which makes the address abstract.
    std::memcpy(addr.sun_path + 1, name, len);
    // The length covers the family, the leading NUL and the name bytes only: an abstract address
    // is matched on its exact length, with no closing NUL.
    if (::connect(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&addr),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len)) != 0) {
        std::printf("refused %d\n", errno);
        return 1;
    }
    std::printf("connected\n");
    return 0;
}

// With "connect NAME" it runs that one check; otherwise it runs every case under every ABI and
// exits 0, or 2 if the low page or a fork fails.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "connect") == 0) return connect_abstract(argv[2]);
    // MAP_32BIT places the page in the low 2 GiB, so any address in it fits the 32-bit registers
    // of int $0x80; offsets up to 2048 are used.
    g_low = static_cast<char*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    if (g_low == MAP_FAILED) return 2;
    // Each entry pairs the printed ABI name with its way into the kernel and its number table.
    const struct {
        const char* name;
        Abi abi;
        const Numbers& numbers;
    } abis[] = {{"x86_64", Abi::X64, kX64}, {"i386", Abi::I386, kI386}, {"x32", Abi::X32, kX32}};
    for (const auto& abi : abis) {
        for (const auto& c : kCases) {
            // Flushing before the fork leaves the child no copy of unwritten output, so no line
            // can appear twice.
            std::fflush(stdout);
            const pid_t child = ::fork();
            if (child < 0) return 2;
            if (child == 0) {
                // The exit status carries the result: 0 for any success, otherwise the low byte of
                // the errno, which is never 0.
                const long r = c.run(abi.abi, abi.numbers);
                // A clone that worked returns 0 in its child too.
                ::_exit(r >= 0 ? 0 : static_cast<int>(-r & 0xff));
            }
            int st = 0;
            // Retries the wait when a signal interrupts it, so st always belongs to the finished
            // child.
            while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
            }
            // A child killed by a signal prints "k" and the signal number; otherwise its exit
            // status, 0 or the errno.
            if (WIFSIGNALED(st))
                std::printf("%s %s k%d\n", abi.name, c.name, WTERMSIG(st));
            else
                std::printf("%s %s %d\n", abi.name, c.name, WEXITSTATUS(st));
        }
    }
    // Every case has been printed for all three ABIs.
    return 0;
}
