// The call numbers the sandbox probe uses, one table per x86 ABI, each taken from the kernel's
// own header for that ABI (-1: the ABI has no such call).
#pragma once

struct Numbers {
    long io_uring_setup, io_uring_enter, io_uring_register, keyctl, add_key, request_key, bpf, perf_event_open,
        userfaultfd, fsopen, fsconfig, fsmount, fspick, open_tree, move_mount, mount_setattr, clone, clone3, unshare,
        ioctl, socket, socketcall, personality, getpid;
};

extern const Numbers kX64, kI386, kX32;
