"""run-crash-check --strace: the record held against what the kernel saw.

The fault library sees the C library's entry points; a change made through another one (a call
inside the C library, a raw system call) would escape it. With --strace, the recorded run also
runs under strace, and the changing system calls on the root are counted by kind on both sides:
any difference stops the checker. Needs strace, so it is a tool for whoever changes the host or
the layer, not part of the CTest tests.
"""

import re

from .shadow import RecordError

KINDS = {
    "create": {"open", "openat", "creat", "openat2", "open64", "openat64", "__open_2",
               "__open64_2", "__openat_2", "__openat64_2", "creat64", "mkstemp", "mkstemp64",
               "mkostemp", "mkostemp64"},
    "write": {"write", "pwrite", "pwrite64", "writev", "pwritev", "pwritev2"},
    "copy": {"copy_file_range", "sendfile", "sendfile64"},
    "rename": {"rename", "renameat", "renameat2"},
    "link": {"link", "linkat"},
    "symlink": {"symlink", "symlinkat"},
    "remove": {"unlink", "unlinkat", "rmdir", "remove"},
    "mkdir": {"mkdir", "mkdirat"},
    "attribute": {"chmod", "fchmod", "fchmodat", "chown", "fchown", "lchown", "fchownat",
                  "utimensat", "futimens", "fsetxattr", "setxattr", "lsetxattr"},
    "truncate": {"truncate", "truncate64", "ftruncate", "ftruncate64"},
    "flush": {"fsync", "fdatasync", "syncfs", "sync", "sync_file_range"},
    "unmodelled": {"fallocate", "fallocate64", "mknod", "mknodat", "splice", "tee", "vmsplice",
                   "io_uring_setup", "removexattr", "lremovexattr", "fremovexattr"},
}
KIND_OF = {name: kind for kind, names in KINDS.items() for name in names}
# The C library's names that are no system call of their own.
LIBRARY_ONLY = {"open64", "openat64", "__open_2", "__open64_2", "__openat_2", "__openat64_2",
                "creat64", "mkstemp", "mkstemp64", "mkostemp", "mkostemp64", "pwrite",
                "futimens", "truncate64", "ftruncate64", "remove", "sendfile64", "fallocate64"}
TRACED = sorted(set(KIND_OF) - LIBRARY_ONLY)
CREATING = re.compile(r"O_CREAT|O_TRUNC|O_TMPFILE")
CALL = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)")


def strace_prefix(output):
    return ["strace", "-f", "-qq", "-y", "-s", "4096", "-e", "trace=" + ",".join(TRACED),
            "-e", "status=successful", "-o", output]


def counts_from_strace(path, root):
    counts = {}
    with open(path, errors="replace") as f:
        for line in f:
            match = CALL.match(line)
            if not match:
                continue
            name, args = match.group(1), match.group(2)
            if KIND_OF.get(name) == "write":
                args = args.split(", ", 1)[0]  # the descriptor, not the bytes written
            # On the root, or named through a descriptor's /proc entry (the layer's way of
            # naming what it resolved beneath a tree).
            if root not in args and "/proc/self/fd/" not in args and name != "sync":
                continue
            if KIND_OF.get(name) == "create" and not CREATING.search(args):
                continue
            kind = KIND_OF.get(name, "unmodelled")
            counts[kind] = counts.get(kind, 0) + 1
    return counts


def counts_from_record(lines):
    counts = {}
    for line in lines:
        if line.rc < 0:
            continue
        kind = KIND_OF.get(line.op, "unmodelled")
        counts[kind] = counts.get(kind, 0) + 1
    return counts


def compare(lines, strace_output, root, name):
    seen = counts_from_strace(strace_output, root)
    recorded = counts_from_record(lines)
    if seen != recorded:
        differ = ", ".join(f"{k}: strace {seen.get(k, 0)}, record {recorded.get(k, 0)}"
                           for k in sorted(set(seen) | set(recorded))
                           if seen.get(k, 0) != recorded.get(k, 0))
        raise RecordError(f"{name}: the record and strace disagree: {differ}")
    return seen
