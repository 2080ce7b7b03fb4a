"""The record of a run and the shadow file system that replays it.

The fault library, preloaded with CORVANE_FAULT_RECORD, writes one line per call that changed or
flushed something below the record root (see tests/fault/corvane_fault.h). The shadow starts from
a snapshot of the root taken before the run, replays every line, and checks after each one that it
agrees with what the kernel said: the inode at each path, the size after each write, the mode, the
link count. What it builds is the list of operations (Op) that the crash states are made from:
namespace and attribute changes, data writes with their bytes, and flushes, each naming the inodes
it touches by the shadow's own numbers.
"""

import os
import stat

O_CREAT = os.O_CREAT
O_TRUNC = os.O_TRUNC
O_NOFOLLOW = os.O_NOFOLLOW
O_TMPFILE = os.O_TMPFILE
RENAME_NOREPLACE = 1
RENAME_EXCHANGE = 2
RENAME_WHITEOUT = 4


class RecordError(Exception):
    """The record cannot be replayed: a call the shadow does not model, or a disagreement with
    the kernel. The checker stops; nothing it would report could be trusted."""


# What each recorded function is, for the shadow. Everything not listed here is refused.
OPENS = {"open", "open64", "openat", "openat64", "__open_2", "__open64_2", "__openat_2",
         "__openat64_2", "creat", "creat64", "mkstemp", "mkstemp64", "mkostemp", "mkostemp64",
         "openat2"}
WRITES = {"write", "pwrite", "pwrite64", "writev"}
COPIES = {"copy_file_range", "sendfile", "sendfile64"}
FILE_FLUSHES = {"fsync", "fdatasync"}
ALL_FLUSHES = {"syncfs", "sync"}
MODES = {"chmod", "fchmodat", "fchmod"}
# Owner, times and extended attributes: recorded as metadata operations, not laid out (every
# file of the scenarios is root's, times are not compared, and no scenario has attributes).
ATTRIBUTES = {"chown", "lchown", "fchownat", "fchown", "utimensat", "futimens", "fsetxattr"}
TRUNCATES = {"truncate", "truncate64", "ftruncate", "ftruncate64"}
REMOVES = {"unlink", "unlinkat", "rmdir", "remove"}
MKDIRS = {"mkdir", "mkdirat"}
SYMLINKS = {"symlink", "symlinkat"}
RENAMES = {"rename", "renameat", "renameat2"}
LINKS = {"link", "linkat"}
# Starts write-back, guarantees nothing: neither a change nor a flush.
NOT_FLUSHES = {"sync_file_range"}
MODELLED = (OPENS | WRITES | COPIES | FILE_FLUSHES | ALL_FLUSHES | MODES | ATTRIBUTES | TRUNCATES
            | REMOVES | MKDIRS | SYMLINKS | RENAMES | LINKS | NOT_FLUSHES)


class Line:
    """One line of the record."""

    def __init__(self, number, text):
        self.number = number
        self.fields = {}
        for token in text.split(" "):
            key, sep, value = token.partition("=")
            if not sep:
                raise RecordError(f"record line {number}: not key=value: {token!r}")
            self.fields[key] = value
        self.op = self.fields.get("op", "")
        self.rc = int(self.fields.get("rc", "-1"))

    def text(self, key):
        value = self.fields.get(key)
        return None if value is None else os.fsdecode(bytes.fromhex(value))

    def data(self):
        return bytes.fromhex(self.fields.get("data", ""))

    def int(self, key, default=None):
        value = self.fields.get(key)
        return default if value is None else int(value)

    def identity(self, suffix=""):
        if "ino" + suffix not in self.fields:
            return None
        return (int(self.fields["dev" + suffix]), int(self.fields["ino" + suffix]))

    def mode(self, suffix=""):
        value = self.fields.get("mode" + suffix)
        return None if value is None else int(value, 8)


def read_record(path):
    with open(path, encoding="ascii") as f:
        return [Line(n, text.rstrip("\n")) for n, text in enumerate(f, 1) if text.strip()]


class Inode:
    __slots__ = ("id", "kind", "mode", "data", "target", "entries", "names", "identity")

    def __init__(self, id, kind, mode, identity=None):
        self.id = id
        self.kind = kind  # "f" file, "d" directory, "l" symbolic link
        self.mode = mode  # permission bits
        self.data = bytearray()
        self.target = None
        self.entries = {} if kind == "d" else None
        self.names = 0
        self.identity = identity  # (st_dev, st_ino) in the recorded run

    def copy(self):
        other = Inode(self.id, self.kind, self.mode, self.identity)
        other.data = bytearray(self.data)
        other.target = self.target
        other.entries = dict(self.entries) if self.entries is not None else None
        other.names = self.names
        return other


class Op:
    """One operation of the run that changes or flushes the file system.

    kind: "meta" (namespace, size or attributes), "data" (bytes written), "flush" (one file's
    data on the device) or "flushall" (every file's), "none" (recorded, changes nothing durable).
    effect: what a state applies, in the shadow's inode numbers (see State.apply)."""

    def __init__(self, kind, name, describe, effect, inode=None, path=None):
        self.index = 0
        self.kind = kind
        self.name = name
        self.describe = describe
        self.effect = effect
        self.inode = inode
        self.path = path  # the file written (data) or named, relative to the root
        self.data = b""
        self.phase = ""


class State:
    """Inodes by number; the root directory's number. A crash state is a copy of the snapshot
    with a prefix of the operations applied, some data writes left out."""

    def __init__(self, inodes, root):
        self.inodes = inodes
        self.root = root

    def copy(self):
        return State({k: v.copy() for k, v in self.inodes.items()}, self.root)

    def apply(self, effect):
        what = effect[0]
        inodes = self.inodes
        if what == "create":
            _, parent, name, number, kind, mode, target = effect
            inode = Inode(number, kind, mode)
            inode.target = target
            inodes[number] = inode
            self._link(parent, name, number)
        elif what == "nameless":
            _, number, mode = effect
            inodes[number] = Inode(number, "f", mode)
        elif what == "link":
            _, parent, name, number = effect
            self._link(parent, name, number)
        elif what == "unlink":
            _, parent, name = effect
            self._unlink(parent, name)
        elif what == "rename":
            _, parent1, name1, parent2, name2, flags = effect
            moved = inodes[parent1].entries[name1]
            if flags & RENAME_EXCHANGE:
                other = inodes[parent2].entries[name2]
                inodes[parent1].entries[name1] = other
                inodes[parent2].entries[name2] = moved
            else:
                if name2 in inodes[parent2].entries:
                    self._unlink(parent2, name2)
                del inodes[parent1].entries[name1]
                inodes[parent2].entries[name2] = moved
        elif what == "mode":
            _, number, mode = effect
            inodes[number].mode = mode
        elif what == "truncate":
            _, number, length = effect
            data = inodes[number].data
            if length < len(data):
                del data[length:]
            else:
                data.extend(bytes(length - len(data)))
        elif what == "write":
            _, number, offset, data = effect
            buffer = inodes[number].data
            if offset > len(buffer):
                buffer.extend(bytes(offset - len(buffer)))
            buffer[offset:offset + len(data)] = data
        elif what in ("attribute", "flush", "flushall", "none"):
            pass
        else:
            raise AssertionError(what)

    def _link(self, parent, name, number):
        self.inodes[parent].entries[name] = number
        self.inodes[number].names += 1

    def _unlink(self, parent, name):
        number = self.inodes[parent].entries.pop(name)
        self.inodes[number].names -= 1

    def walk(self, number=None, prefix=""):
        """(relative path, inode) of every entry below a directory, parents first, in name
        order; the directory itself first, as ""."""
        number = self.root if number is None else number
        yield prefix, self.inodes[number]
        for name in sorted(self.inodes[number].entries):
            child = self.inodes[self.inodes[number].entries[name]]
            path = prefix + "/" + name if prefix else name
            if child.kind == "d":
                yield from self.walk(child.id, path)
            else:
                yield path, child

    def tree(self, below=""):
        """The entries below a directory of the root: relative path -> ("d", mode),
        ("f", mode, bytes) or ("l", target). Hard links appear under each name."""
        number = self.root
        for part in [p for p in below.split("/") if p]:
            entries = self.inodes[number].entries
            if entries is None or part not in entries:
                return None
            number = entries[part]
        if self.inodes[number].kind != "d":
            return None
        result = {}
        for path, inode in self.walk(number):
            if path == "":
                continue
            result[path] = entry_of(inode)
        return result


def entry_of(inode):
    if inode.kind == "d":
        return ("d", inode.mode)
    if inode.kind == "l":
        return ("l", inode.target)
    return ("f", inode.mode, bytes(inode.data))


def real_tree(root):
    """The same form as State.tree, read from the disk; None when root is not a directory."""
    if not os.path.isdir(root) or os.path.islink(root):
        return None
    result = {}
    for directory, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISDIR(st.st_mode):
                result[relative] = ("d", stat.S_IMODE(st.st_mode))
            elif stat.S_ISLNK(st.st_mode):
                result[relative] = ("l", os.readlink(path))
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    result[relative] = ("f", stat.S_IMODE(st.st_mode), f.read())
            else:
                result[relative] = ("special", st.st_mode)
        # os.walk would descend into links to directories otherwise
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(directory, d))]
    return result


class Shadow:
    """The snapshot of the root and the replay of a record over it."""

    def __init__(self, root):
        self.root_path = os.path.realpath(root)
        self.next_number = 1
        self.state = State({}, 0)
        self.by_identity = {}  # (dev, ino) in the recorded run -> inode number, the current one
        self.identities = []  # every (identity, inode number) ever known, for the layout
        self.device = os.lstat(self.root_path).st_dev
        self.ops = []
        self._snapshot()
        self.initial = self.state.copy()

    # ---- the snapshot -------------------------------------------------------------------

    def _new(self, kind, mode, identity):
        number = self.next_number
        self.next_number += 1
        inode = Inode(number, kind, mode, identity)
        self.state.inodes[number] = inode
        if identity is not None:
            self.by_identity[identity] = number
            self.identities.append((identity, number))
        return inode

    def _snapshot(self):
        st = os.lstat(self.root_path)
        root = self._new("d", stat.S_IMODE(st.st_mode), (st.st_dev, st.st_ino))
        self.state.root = root.id
        stack = [(self.root_path, root)]
        while stack:
            path, directory = stack.pop()
            for name in sorted(os.listdir(path)):
                child_path = os.path.join(path, name)
                st = os.lstat(child_path)
                if st.st_dev != self.device:
                    raise RecordError(f"{child_path}: on another file system than the root")
                identity = (st.st_dev, st.st_ino)
                if identity in self.by_identity and not stat.S_ISDIR(st.st_mode):
                    inode = self.state.inodes[self.by_identity[identity]]  # a hard link
                else:
                    if stat.S_ISDIR(st.st_mode):
                        kind = "d"
                    elif stat.S_ISREG(st.st_mode):
                        kind = "f"
                    elif stat.S_ISLNK(st.st_mode):
                        kind = "l"
                    else:
                        raise RecordError(f"{child_path}: neither file, directory nor link")
                    inode = self._new(kind, stat.S_IMODE(st.st_mode), identity)
                    if kind == "f":
                        with open(child_path, "rb") as f:
                            inode.data = bytearray(f.read())
                    elif kind == "l":
                        inode.target = os.readlink(child_path)
                directory.entries[name] = inode.id
                inode.names += 1
                if inode.kind == "d":
                    stack.append((child_path, inode))

    # ---- paths --------------------------------------------------------------------------

    def relative(self, path):
        """The path relative to the root, or None when it lies outside."""
        if path is None:
            return None
        if path == self.root_path:
            return ""
        if path.startswith(self.root_path + "/"):
            return path[len(self.root_path) + 1:]
        return None

    def _resolve(self, relative, follow_last, depth=0):
        """The inode number at a relative path (None when there is none), following links on
        the way (and the last one when asked), within the root."""
        if depth > 40:
            raise RecordError(f"{relative}: too many levels of links")
        parts = [p for p in relative.split("/") if p]
        number = self.state.root
        walked = []
        for i, part in enumerate(parts):
            inode = self.state.inodes[number]
            if inode.kind != "d":
                return None
            if part == "..":
                raise RecordError(f"{relative}: '..' in a recorded path")
            child = inode.entries.get(part)
            if child is None:
                return None
            child_inode = self.state.inodes[child]
            last = i == len(parts) - 1
            if child_inode.kind == "l" and (not last or follow_last):
                target = child_inode.target
                if target.startswith("/"):
                    rest = self.relative(os.path.normpath(target))
                    if rest is None:
                        raise RecordError(f"{relative}: passes a link out of the root")
                else:
                    rest = os.path.normpath("/".join(walked + [target]))
                    if rest.startswith(".."):
                        raise RecordError(f"{relative}: passes a link out of the root")
                rest = "/".join([rest] + parts[i + 1:])
                return self._resolve(rest, follow_last, depth + 1)
            walked.append(part)
            number = child
        return number

    def _parent(self, relative):
        """(directory inode number, name) of the last level of a relative path."""
        head, _, name = relative.rpartition("/")
        parent = self._resolve(head, True)
        if parent is None or self.state.inodes[parent].kind != "d":
            raise RecordError(f"{relative}: its directory is not in the shadow")
        return parent, name

    def _entry(self, relative):
        parent, name = self._parent(relative)
        return parent, name, self.state.inodes[parent].entries.get(name)

    def path_of(self, number):
        """A name of the inode in the current state, relative to the root, or None."""
        for path, inode in self.state.walk():
            if inode.id == number:
                return path
        return None

    # ---- replay ------------------------------------------------------------------------

    def _known(self, line, suffix=""):
        identity = line.identity(suffix)
        if identity is None:
            raise RecordError(f"record line {line.number} ({line.op}): no inode recorded")
        number = self.by_identity.get(identity)
        if number is None:
            return None
        return number

    def _check(self, line, number, suffix="", size=True, links=True):
        """What the kernel said of the inode after (or before) the call, against the shadow."""
        inode = self.state.inodes[number]
        identity = line.identity(suffix)
        if identity is not None and inode.identity != identity:
            raise RecordError(f"record line {line.number} ({line.op}): the kernel names inode "
                              f"{identity}, the shadow {inode.identity}")
        mode = line.mode(suffix)
        if mode is not None:
            kind = {stat.S_IFDIR: "d", stat.S_IFREG: "f", stat.S_IFLNK: "l"}.get(
                stat.S_IFMT(mode))
            if kind != inode.kind:
                raise RecordError(f"record line {line.number} ({line.op}): kind {kind} on disk, "
                                  f"{inode.kind} in the shadow")
            if kind != "l" and stat.S_IMODE(mode) != inode.mode:
                raise RecordError(f"record line {line.number} ({line.op}): mode "
                                  f"{stat.S_IMODE(mode):o} on disk, {inode.mode:o} in the shadow")
        recorded_size = line.int("size" + suffix)
        if size and inode.kind == "f" and recorded_size is not None \
                and recorded_size != len(inode.data):
            raise RecordError(f"record line {line.number} ({line.op}): size {recorded_size} on "
                              f"disk, {len(inode.data)} in the shadow")
        nlink = line.int("nlink" + suffix)
        if links and inode.kind == "f" and nlink is not None and nlink != inode.names:
            raise RecordError(f"record line {line.number} ({line.op}): {nlink} links on disk, "
                              f"{inode.names} in the shadow")

    def _fresh(self, line, kind, mode):
        """A new inode with the identity the kernel gave it; a number it reuses must belong to an
        inode the shadow knows to be gone."""
        identity = line.identity()
        if identity is None:
            raise RecordError(f"record line {line.number} ({line.op}): no inode recorded")
        if identity[0] != self.device:
            raise RecordError(f"record line {line.number}: a file on another file system")
        old = self.by_identity.get(identity)
        if old is not None and self.state.inodes[old].names > 0:
            raise RecordError(f"record line {line.number} ({line.op}): inode {identity} is "
                              f"new to the kernel but still named in the shadow")
        number = self.next_number
        self.next_number += 1
        self.by_identity[identity] = number
        self.identities.append((identity, number))
        inode = Inode(number, kind, mode, identity)
        return inode

    def _add(self, op, line):
        self.state.apply(op.effect)
        if op.effect[0] in ("create", "nameless"):
            self.state.inodes[op.effect[3] if op.effect[0] == "create" else op.effect[1]] \
                .identity = line.identity()
        op.index = len(self.ops) + 1
        self.ops.append(op)
        return op

    def _path(self, line, key="p1"):
        path = line.text(key)
        relative = self.relative(path)
        if relative is None:
            raise RecordError(f"record line {line.number} ({line.op}): {path} lies outside the "
                              f"root {self.root_path}")
        return relative

    def replay(self, lines):
        for line in lines:
            if line.op not in MODELLED:
                if line.op == "syscall":
                    raise RecordError(f"record line {line.number}: file call number "
                                      f"{line.fields.get('nr')} made through syscall(), which "
                                      "the shadow does not model")
                raise RecordError(f"record line {line.number}: {line.op} is not modelled")
            if line.rc < 0:
                continue  # failed: changed nothing
            self._replay(line)
        return self.ops

    def _replay(self, line):
        op = line.op
        if op in OPENS:
            self._open(line)
        elif op in WRITES or op in COPIES:
            self._write(line)
        elif op in FILE_FLUSHES or op in ALL_FLUSHES or op in NOT_FLUSHES:
            self._flush(line)
        elif op in MODES or op in ATTRIBUTES or op in TRUNCATES:
            self._attribute(line)
        elif op in REMOVES:
            relative = self._path(line)
            parent, name, number = self._entry(relative)
            if number is None:
                raise RecordError(f"record line {line.number}: {relative} removed, but the "
                                  "shadow has nothing there")
            self._check(line, number, size=False, links=False)
            if self.state.inodes[number].kind == "d" and self.state.inodes[number].entries:
                raise RecordError(f"record line {line.number}: {relative} removed while not "
                                  "empty in the shadow")
            self._add(Op("meta", "unlink", f"{op} {relative}", ("unlink", parent, name),
                         path=relative), line)
        elif op in MKDIRS or op in SYMLINKS:
            relative = self._path(line)
            parent, name, number = self._entry(relative)
            if number is not None:
                raise RecordError(f"record line {line.number}: {relative} made, but the shadow "
                                  "has an entry there")
            kind = "d" if op in MKDIRS else "l"
            mode = stat.S_IMODE(line.mode()) if kind == "d" else 0o777
            inode = self._fresh(line, kind, mode)
            target = line.text("target") if kind == "l" else None
            describe = f"{op} {relative}" + (f" -> {target}" if target is not None else "")
            self._add(Op("meta", op, describe,
                         ("create", parent, name, inode.id, kind, mode, target), path=relative),
                      line)
        elif op in RENAMES:
            self._rename(line)
        elif op in LINKS:
            self._link(line)
        else:
            raise AssertionError(op)

    def _open(self, line):
        flags = line.int("flags")
        if (flags & O_TMPFILE) == O_TMPFILE:
            directory = self._path(line)
            number = self._resolve(directory, True)
            if number is None or self.state.inodes[number].kind != "d":
                raise RecordError(f"record line {line.number}: O_TMPFILE in {directory}, not a "
                                  "directory of the shadow")
            inode = self._fresh(line, "f", stat.S_IMODE(line.mode()))
            self._add(Op("meta", "tmpfile", f"{line.op} O_TMPFILE in {directory}",
                         ("nameless", inode.id, inode.mode), inode=inode.id, path=directory),
                      line)
            return
        relative = self._path(line)
        parent, name, number = self._entry(relative)
        if number is not None and self.state.inodes[number].kind == "l" \
                and not flags & O_NOFOLLOW:
            followed = self._resolve(relative, True)
            if followed is None:
                raise RecordError(f"record line {line.number}: {relative} opened through a "
                                  "link that leads nowhere: not modelled")
            number = followed
        if number is None:
            if not flags & O_CREAT:
                raise RecordError(f"record line {line.number}: {relative} opened without "
                                  "O_CREAT, but the shadow has no such file")
            inode = self._fresh(line, "f", stat.S_IMODE(line.mode()))
            self._add(Op("meta", "create", f"{line.op} {relative} (new file)",
                         ("create", parent, name, inode.id, "f", inode.mode, None),
                         inode=inode.id, path=relative), line)
            self._check(line, inode.id)
            return
        if self.state.inodes[number].identity != line.identity():
            raise RecordError(f"record line {line.number}: {relative} is inode "
                              f"{line.identity()} on disk, {self.state.inodes[number].identity} "
                              "in the shadow")
        if flags & O_TRUNC:
            self._add(Op("meta", "truncate", f"{line.op} {relative} O_TRUNC",
                         ("truncate", number, 0), inode=number, path=relative), line)
        self._check(line, number)

    def _write(self, line):
        number = self._known(line)
        path = line.text("p1")
        relative = self.relative(path.removesuffix(" (deleted)"))
        if number is None:
            if relative is None:
                return  # a file outside the root: a copy out of it
            raise RecordError(f"record line {line.number}: {line.op} on {path}, an inode the "
                              "shadow does not know")
        if "unread" in line.fields:
            raise RecordError(f"record line {line.number}: the bytes of {line.op} could not be "
                              "read back")
        data = line.data()
        if len(data) != line.rc:
            raise RecordError(f"record line {line.number}: {line.rc} bytes written, "
                              f"{len(data)} recorded")
        offset = line.int("off")
        if line.op in COPIES:
            source = line.text("p2") or ""
            source_relative = self.relative(source)
            if source_relative is not None:
                got = self._resolve(source_relative, False)
                if got is not None and self.state.inodes[got].kind == "f":
                    start = line.int("inoff")
                    if bytes(self.state.inodes[got].data[start:start + len(data)]) != data:
                        raise RecordError(f"record line {line.number}: the bytes copied from "
                                          f"{source_relative} differ from the shadow's")
        where = self.path_of(number) or self._nameless(path)
        op = self._add(Op("data", line.op, f"{line.op} {len(data)} bytes at {offset} to {where}",
                          ("write", number, offset, data), inode=number, path=where), line)
        op.data = data
        self._check(line, number)

    def _flush(self, line):
        if line.op in NOT_FLUSHES:
            number = self._known(line)
            self._add(Op("none", line.op, f"{line.op} {self._describe(number, line)}",
                         ("none",), inode=number), line)
            return
        if line.op in ALL_FLUSHES:
            identity = line.identity()
            if identity is not None and identity[0] != self.device:
                return  # another file system's
            self._add(Op("flushall", line.op, f"{line.op} (every file)", ("flushall",)), line)
            return
        number = self._known(line)
        if number is None:
            raise RecordError(f"record line {line.number}: {line.op} of an inode the shadow "
                              "does not know")
        self._check(line, number)
        self._add(Op("flush", line.op, f"{line.op} {self._describe(number, line)}",
                     ("flush", number), inode=number, path=self.path_of(number)), line)

    def _describe(self, number, line):
        if number is not None:
            path = self.path_of(number)
            if path is not None:
                return path
        return self._nameless(line.text("p1"))

    def _nameless(self, path):
        """A file the kernel shows as "DIR/#INODE (deleted)": one made with O_TMPFILE, or
        unlinked while open."""
        shown = path.removesuffix(" (deleted)")
        head, _, name = shown.rpartition("/")
        relative = self.relative(head)
        return f"a file with no name in {relative if relative is not None else head}"

    def _attribute(self, line):
        number = self._known(line)
        if number is None:
            raise RecordError(f"record line {line.number}: {line.op} of an inode the shadow "
                              "does not know")
        where = self._describe(number, line)
        if line.op in MODES:
            mode = stat.S_IMODE(line.mode())
            op = Op("meta", "mode", f"{line.op} {where} {mode:o}", ("mode", number, mode),
                    inode=number, path=where)
        elif line.op in TRUNCATES:
            length = line.int("len")
            op = Op("meta", "truncate", f"{line.op} {where} to {length}",
                    ("truncate", number, length), inode=number, path=where)
        else:
            op = Op("meta", "attribute", f"{line.op} {where}", ("attribute", number),
                    inode=number, path=where)
        self._add(op, line)
        self._check(line, number)

    def _rename(self, line):
        flags = line.int("flags", 0)
        if flags & RENAME_WHITEOUT:
            raise RecordError(f"record line {line.number}: RENAME_WHITEOUT is not modelled")
        source = self._path(line, "p1")
        target = self._path(line, "p2")
        parent1, name1, moved = self._entry(source)
        parent2, name2, replaced = self._entry(target)
        if moved is None:
            raise RecordError(f"record line {line.number}: {source} renamed, but the shadow "
                              "has nothing there")
        self._check(line, moved, size=False, links=False)
        if line.identity("2") is not None:
            if replaced is None:
                raise RecordError(f"record line {line.number}: {target} replaced, but the "
                                  "shadow has nothing there")
            self._check(line, replaced, "2", size=False, links=False)
        elif replaced is not None and replaced != moved:
            raise RecordError(f"record line {line.number}: {target} is free on disk, taken in "
                              "the shadow")
        if flags & RENAME_EXCHANGE and replaced is None:
            raise RecordError(f"record line {line.number}: RENAME_EXCHANGE with nothing at "
                              f"{target}")
        if replaced == moved:
            return  # the same file under both names: the kernel does nothing
        if replaced is not None and flags & RENAME_NOREPLACE:
            raise RecordError(f"record line {line.number}: RENAME_NOREPLACE onto {target}")
        if replaced is not None and not flags & RENAME_EXCHANGE:
            kind = self.state.inodes[replaced].kind
            if kind == "d" and self.state.inodes[replaced].entries:
                raise RecordError(f"record line {line.number}: {target} is a directory that is "
                                  "not empty in the shadow")
        verb = "exchange" if flags & RENAME_EXCHANGE else "rename"
        self._add(Op("meta", verb, f"{line.op} {source} -> {target}",
                     ("rename", parent1, name1, parent2, name2, flags), path=target), line)

    def _link(self, line):
        number = self._known(line)
        if number is None:
            raise RecordError(f"record line {line.number}: {line.op} of an inode the shadow "
                              "does not know")
        target = self._path(line, "p2")
        parent, name, existing = self._entry(target)
        if existing is not None:
            raise RecordError(f"record line {line.number}: {target} linked, but the shadow has "
                              "an entry there")
        if self.state.inodes[number].kind == "d":
            raise RecordError(f"record line {line.number}: a hard link to a directory")
        self._add(Op("meta", "link", f"{line.op} {target} (to {self._describe(number, line)})",
                     ("link", parent, name, number), path=target), line)
        self._check(line, number, links=False)

    def final_check(self):
        """The shadow after the whole record against the disk."""
        shadow = self.state.tree()
        disk = real_tree(self.root_path)
        if shadow != disk:
            differ = sorted(set(shadow) ^ set(disk)) + sorted(
                p for p in set(shadow) & set(disk) if shadow[p] != disk[p])
            raise RecordError("after the run, the shadow differs from the disk at: "
                              + ", ".join(differ[:10]))
