// The seccomp program of the command sandbox. A deny list (everything else keeps working):
// what the default profiles of the common container runtimes refuse, plus io_uring (its
// socket operation bypasses any check of socket()) and every socket family but IPv4, IPv6
// and netlink. Abstract Unix sockets (the X server's, a session bus's) are not files, so no
// mount can hide them while the network is shared.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "agent_tools/sandbox.hpp"

namespace quillomar::agent_tools {

namespace {

enum class Test : std::uint8_t {
    Always,     // the call is refused
    AnyBitSet,  // refused when the argument has one of `values[0]`'s bits
    OneOf,      // refused when the argument equals one of `values`
    NoneOf,     // refused unless the argument equals one of `values`
};

struct Rule {
    long nr;  // -1: the call does not exist in this ABI
    int err;
    Test test = Test::Always;
    unsigned arg = 0;
    std::vector<std::uint32_t> values = {};
};

constexpr std::uint32_t kNamespaceFlags =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
constexpr std::uint32_t kTiocsti = 0x5412, kTioclinux = 0x541C;
// The personalities a program may ask for: the default and the 32-bit address layout, each
// with and without the unusual-uname flag, and the query.
const std::vector<std::uint32_t> kPersonalities = {0x0, 0x8, 0x20000, 0x20008, 0xffffffff};
const std::vector<std::uint32_t> kFamilies = {AF_INET, AF_INET6, AF_NETLINK};

// Calls refused with EPERM in both ABIs: {64-bit number, i386 number}.
struct Pair {
    long native, i386;
};

#if defined(__x86_64__)
#define QM_X86(x) x
#else
#define QM_X86(x) -1
#endif

// The native number of every refused call, and on x86-64 the i386 one beside it.
const Pair kRefused[] = {
    {SYS_syslog, 103},
    {SYS_acct, 51},
    {SYS_quotactl, 131},
    {SYS_quotactl_fd, 443},
    {SYS_add_key, 286},
    {SYS_keyctl, 288},
    {SYS_request_key, 287},
    {SYS_move_pages, 317},
    {SYS_mbind, 274},
    {SYS_get_mempolicy, 275},
    {SYS_set_mempolicy, 276},
    {SYS_set_mempolicy_home_node, 450},
    {SYS_migrate_pages, 294},
    {SYS_unshare, 310},
    {SYS_setns, 346},
    {SYS_mount, 21},
    {SYS_umount2, 52},
    {-1, 22},  // umount
    {SYS_pivot_root, 217},
    {SYS_chroot, 61},
    {SYS_bpf, 357},
    {SYS_perf_event_open, 336},
    {SYS_userfaultfd, 374},
    {SYS_io_uring_setup, 425},
    {SYS_io_uring_enter, 426},
    {SYS_io_uring_register, 427},
    {SYS_kexec_load, 283},
    {SYS_kexec_file_load, -1},
    {SYS_init_module, 128},
    {SYS_finit_module, 350},
    {SYS_delete_module, 129},
    {SYS_swapon, 87},
    {SYS_swapoff, 115},
    {SYS_reboot, 88},
    {SYS_open_by_handle_at, 342},
    {SYS_name_to_handle_at, 341},
    {SYS_settimeofday, 79},
    {-1, 25},  // stime
    {SYS_clock_settime, 264},
    {-1, 404},  // clock_settime64
    {SYS_clock_adjtime, 343},
    {-1, 405},  // clock_adjtime64
    {SYS_vhangup, 111},
    {QM_X86(SYS_uselib), 86},
    {QM_X86(SYS_modify_ldt), 123},
    {QM_X86(SYS_lookup_dcookie), 253},
    {QM_X86(SYS_nfsservctl), 169},
    {QM_X86(SYS__sysctl), 149},
    {QM_X86(SYS_ustat), 62},
    {QM_X86(SYS_sysfs), 135},
    {QM_X86(SYS_iopl), 110},
    {QM_X86(SYS_ioperm), 101},
    {QM_X86(SYS_create_module), 127},
    {QM_X86(SYS_get_kernel_syms), 130},
    {QM_X86(SYS_query_module), 167},
    {-1, 113},  // vm86old
    {-1, 166},  // vm86
};

// The rules of one ABI; `i386` picks the second column and the 32-bit special cases.
std::vector<Rule> rules(bool i386) {
    std::vector<Rule> out;
    for (const auto& p : kRefused) out.push_back({i386 ? p.i386 : p.native, EPERM});
    auto nr = [i386](long native, long compat) { return i386 ? compat : native; };
    // The mount API answers "not implemented", so that mount tools fall back to mount(2).
    for (long n : {SYS_fsopen, SYS_fsconfig, SYS_fsmount, SYS_fspick, SYS_open_tree, SYS_move_mount, SYS_mount_setattr})
        out.push_back({n, ENOSYS});  // same numbers in both ABIs
    // clone3 keeps its flags in memory the filter cannot read: the C library then falls back
    // to clone, whose flags it can.
    out.push_back({SYS_clone3, ENOSYS});
    out.push_back({nr(SYS_clone, 120), EPERM, Test::AnyBitSet, 0, {kNamespaceFlags}});
    out.push_back({nr(SYS_ioctl, 54), EPERM, Test::OneOf, 1, {kTiocsti, kTioclinux}});
    out.push_back({nr(SYS_personality, 136), EPERM, Test::NoneOf, 0, kPersonalities});
    out.push_back({nr(SYS_socket, 359), EAFNOSUPPORT, Test::NoneOf, 0, kFamilies});
    // socketcall(SYS_SOCKET, ...) keeps the family in memory: refused whatever it is.
    if (i386) out.push_back({102, EAFNOSUPPORT, Test::OneOf, 0, {1}});
    return out;
}

class Program {
public:
    void stmt(std::uint16_t code, std::uint32_t k) { p_.push_back(BPF_STMT(code, k)); }
    void jump(std::uint16_t op, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
        p_.push_back(BPF_JUMP(BPF_JMP | op | BPF_K, k, jt, jf));
    }
    void load(std::uint32_t offset) { stmt(BPF_LD | BPF_W | BPF_ABS, offset); }
    void ret(std::uint32_t action) { stmt(BPF_RET | BPF_K, action); }
    static std::uint32_t refuse(int err) {
        return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA);
    }

    // Expects the call number in the accumulator, and leaves it there for the next rule.
    void rule(const Rule& r) {
        if (r.nr < 0) return;
        const auto n = static_cast<std::uint8_t>(r.values.size());
        // Instructions after the number test that belong to this rule.
        const std::uint8_t body = r.test == Test::Always ? 1 : r.test == Test::AnyBitSet ? 4 : n + 3;
        jump(BPF_JEQ, static_cast<std::uint32_t>(r.nr), 0, body);
        if (r.test == Test::Always) {
            ret(refuse(r.err));
            return;
        }
        // The low half of the argument: the kernel reads these arguments as 32-bit values.
        load(static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * r.arg));
        if (r.test == Test::AnyBitSet) {
            jump(BPF_JSET, r.values[0], 1, 0);
            ret(SECCOMP_RET_ALLOW);
            ret(refuse(r.err));
            return;
        }
        const bool listed_refused = r.test == Test::OneOf;
        for (std::uint8_t i = 0; i < n; ++i) jump(BPF_JEQ, r.values[i], static_cast<std::uint8_t>(n - i), 0);
        // Falling through: not listed. A listed value jumps over one instruction more.
        ret(listed_refused ? SECCOMP_RET_ALLOW : refuse(r.err));
        ret(listed_refused ? refuse(r.err) : SECCOMP_RET_ALLOW);
    }

    std::uint32_t size() const { return static_cast<std::uint32_t>(p_.size()); }
    sock_filter& at(std::uint32_t i) { return p_[i]; }
    std::string bytes() const {
        return std::string(reinterpret_cast<const char*>(p_.data()), p_.size() * sizeof(sock_filter));
    }

private:
    std::vector<sock_filter> p_;
};

}  // namespace

std::string sandbox_filter() {
    constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
    constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
#if defined(__x86_64__)
    constexpr std::uint32_t kNative = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kNative = AUDIT_ARCH_AARCH64;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    Program p;
    p.load(kArch);
    p.jump(BPF_JEQ, kNative, 1, 0);
    const std::uint32_t to_compat = p.size();
    p.stmt(BPF_JMP | BPF_JA, 0);  // patched below
    p.load(kNr);
#if defined(__x86_64__)
    // x32 has no programs on this system: refused as a whole, as if the kernel lacked it.
    p.jump(BPF_JSET, 0x40000000U, 0, 1);
    p.ret(Program::refuse(ENOSYS));
#endif
    for (const auto& r : rules(false)) p.rule(r);
    p.ret(SECCOMP_RET_ALLOW);
    p.at(to_compat).k = p.size() - to_compat - 1;
#if defined(__x86_64__)
    p.jump(BPF_JEQ, AUDIT_ARCH_I386, 1, 0);
    p.ret(Program::refuse(ENOSYS));
    p.load(kNr);
    for (const auto& r : rules(true)) p.rule(r);
    p.ret(SECCOMP_RET_ALLOW);
#else
    // Any other ABI (32-bit ARM on arm64) is refused as a whole.
    p.ret(Program::refuse(ENOSYS));
#endif
    return p.bytes();
#else
    return {};
#endif
}

}  // namespace quillomar::agent_tools
