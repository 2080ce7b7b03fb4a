"""One crash state on disk: laid out at the recorded run's paths, recovered, checked."""

import ctypes
import os
import re
import shutil
import subprocess

from .shadow import RecordError, real_tree

# An entry's identity, "<device>-<inode>", and a tree's, which adds "-<birth time>".
IDENTITY = re.compile(rb"(?<![0-9a-f])[0-9a-f]{8}-[0-9a-f]{16}(?:-[0-9a-f]{16})?(?![0-9a-f])")
# The birth time of an entry as corvane reads it (the statx birth, in FILETIME ticks), or 0.
_LIBC = ctypes.CDLL(None, use_errno=True)


def birth_ticks(path):
    buffer = ctypes.create_string_buffer(256)
    at_fdcwd, at_symlink_nofollow, statx_btime = -100, 0x100, 0x800
    if _LIBC.statx(at_fdcwd, os.fsencode(path), at_symlink_nofollow, statx_btime, buffer) != 0:
        return 0
    if not int.from_bytes(buffer[0:4], "little") & statx_btime:
        return 0
    seconds = int.from_bytes(buffer[80:88], "little", signed=True)
    nanoseconds = int.from_bytes(buffer[88:92], "little")
    return (seconds + 11644473600) * 10**7 + nanoseconds // 100



# Stands for an inode that the state does not hold: no file of the disk has that number.
DEAD_INODE = 0xFFFFFFFF00000000


def identity_text(identity):
    dev, ino = identity
    return f"{dev & 0xFFFFFFFF:08x}-{ino:016x}".encode()


def lay_out(state, root, identities):
    """Writes the state's tree at root (replacing what is there). The journal names files by
    their device and inode, which a new file cannot keep: every identity of the recorded run in
    the names and bytes below root/journal is translated to the inode that now stands for it."""
    if os.path.lexists(root):
        shutil.rmtree(root)
    made = {}
    directories = []
    for path, inode in state.walk():
        full = os.path.join(root, path) if path else root
        if inode.id in made:
            os.link(made[inode.id], full)
            continue
        if inode.kind == "d":
            os.mkdir(full, 0o700)
            directories.append((full, inode.mode))
        elif inode.kind == "l":
            os.symlink(inode.target, full)
        else:
            with open(full, "wb") as f:
                f.write(inode.data)
            os.chmod(full, inode.mode)
        made[inode.id] = full
    for full, mode in reversed(directories):
        os.chmod(full, mode)

    now = {number: os.lstat(full) for number, full in made.items()}
    births = {}
    # An inode number that the run's file system gave to several files in turn stands for the
    # one the state holds.
    mapping = {}
    present = set()
    dead = 0
    for identity, number in identities:
        text = identity_text(identity)
        if number in now:
            new = identity_text((now[number].st_dev, now[number].st_ino))
            if text in present and mapping[text] != new:
                raise RecordError(f"inode {text.decode()} of the run stands for two files of "
                                  "the state")
            mapping[text] = new
            births[text] = made[number]
            present.add(text)
        elif text not in mapping:
            dead += 1
            mapping[text] = identity_text((identity[0], DEAD_INODE + dead))
    translate_journal(os.path.join(root, "journal"), mapping, births)


def translate_journal(directory, mapping, births):
    """A tree's identity gets the birth time of the directory that stands for it now."""
    def swap(match):
        found = match.group(0)
        entry, birth = found[:25], found[25:]
        if entry not in mapping:
            raise RecordError(f"the journal names {found.decode()}, an inode the record never "
                              "saw")
        if not birth:
            return mapping[entry]
        born = birth_ticks(births[entry]) if entry in births else 0
        return mapping[entry] + f"-{born:016x}".encode()

    if not os.path.isdir(directory):
        return
    for parent, dirs, names in os.walk(directory, topdown=False):
        for name in names:
            full = os.path.join(parent, name)
            if os.path.islink(full):
                continue
            with open(full, "rb") as f:
                data = f.read()
            if name == "SHA256SUMS" or name.startswith((".SHA256SUMS", "SHA256SUMS")):
                translated = data  # checksums: hexadecimal, never an inode
            else:
                translated = IDENTITY.sub(swap, data)
            if translated != data:
                with open(full, "wb") as f:
                    f.write(translated)
        for name in names + dirs:
            new = IDENTITY.sub(swap, os.fsencode(name))
            if new != os.fsencode(name):
                os.rename(os.path.join(parent, name), os.path.join(parent, os.fsdecode(new)))


class Corvane:
    """The installed corvane, run with a scenario's configuration."""

    def __init__(self, binary, config, home, cwd):
        self.binary = binary
        self.config = config
        self.env = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C"}
        self.cwd = cwd

    def run(self, *args, extra_env=None, timeout=60, prefix=()):
        env = dict(self.env)
        if extra_env:
            env.update(extra_env)
        try:
            done = subprocess.run(list(prefix) + [self.binary, "--config", self.config] +
                                  list(args), env=env,
                                  cwd=self.cwd, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return -1, "", f"no end after {timeout} s"
        return done.returncode, done.stdout.decode(errors="replace"), \
            done.stderr.decode(errors="replace")


def last_line(text):
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ""


def first_line(text):
    for line in text.splitlines():
        if line.strip():
            return line.strip()
    return ""


def file_bytes(tree, path):
    entry = (tree or {}).get(path)
    return entry[2] if entry is not None and entry[0] == "f" else None


def describe_bytes(actual, expected, old, new):
    if actual == old:
        return "holds the old version"
    if actual == new:
        return "holds the new version"
    if actual == b"":
        return "is empty"
    if expected is not None and expected.startswith(actual):
        return f"is cut to {len(actual)} of {len(expected)} bytes"
    return f"holds {len(actual)} other bytes"


def tree_problems(actual, expected, name, old, new):
    """What differs between the installed tree and the one it should be."""
    if actual is None:
        return [f"the installed tree is gone (expected the {name} one)"]
    problems = [f"{path} is missing" for path in sorted(set(expected) - set(actual))]
    problems += [f"{path} is there, not in the {name} tree"
                 for path in sorted(set(actual) - set(expected))]
    for path in sorted(set(actual) & set(expected)):
        a, e = actual[path], expected[path]
        if a == e:
            continue
        if a[0] != e[0]:
            problems.append(f"{path} is a {kind_name(a)}, the {name} tree has a {kind_name(e)}")
        elif a[0] == "f" and a[2] != e[2]:
            problems.append(f"{path} " + describe_bytes(a[2], e[2], file_bytes(old, path),
                                                         file_bytes(new, path)) +
                            f" (expected the {name} version)")
        elif a[0] == "l":
            problems.append(f"{path} links to {a[1]}, expected {e[1]}")
        else:
            problems.append(f"{path} has mode {a[1]:o}, expected {e[1]:o}")
    return problems


def kind_name(entry):
    return {"d": "directory", "f": "file", "l": "link"}.get(entry[0], "special file")


def partial_problems(actual, old, new, replaced):
    """ROLLBACK off: a rollback cannot bring back what the copy deleted. Every file the update
    does not replace is as it was, each replaced file holds its old or new version or is gone,
    and nothing the update added is left."""
    problems = []
    if actual is None:
        return ["the installed tree is gone"]
    for path in sorted(set(old) | set(actual)):
        a, o = actual.get(path), old.get(path)
        if path in replaced:
            if a is not None and a != o and a != new.get(path):
                problems.append(f"{path} is neither its old nor its new version")
        elif a is None:
            problems.append(f"{path} is missing (the update does not replace it)")
        elif o is None:
            problems.append(f"{path} is there, not in the old tree")
        elif a != o:
            problems.append(f"{path} changed, and the update does not replace it")
    return problems


def leftovers(root, scenario):
    """Entries of the root that nothing should leave after a recovery: backups, temporary
    files, journals, host records, anything not in the trees. The kept checksums of the
    journal's manifests/ may stay."""
    left = []
    allowed_packages = [scenario.package_entries(n) | {"FILEREF.TXT"}
                        for n in range(len(scenario.packages))]
    staged = set().union(*(scenario.package_entries(n) for n in range(len(scenario.packages))))
    staging_there = os.path.isdir(os.path.join(root, "staging"))
    for top in sorted(os.listdir(root)):
        full = os.path.join(root, top)
        if top == "installed":
            for path in sorted(real_tree(full) or {}):
                name = os.path.basename(path)
                if name.endswith(".BAK") or name.startswith((".cvcopy-", ".cvlink-")) \
                        or name.endswith(".tmp"):
                    left.append(f"installed/{path}")
        elif top == "journal":
            for path in sorted(real_tree(full) or {}):
                parts = path.split("/")
                kept = parts[0] == "manifests" and (
                    len(parts) <= 2 or (len(parts) == 3 and parts[2] in ("SHA256SUMS",
                                                                         "SYMLINKS", "installed",
                                                                         "lock")))
                if not kept:
                    left.append(f"journal/{path}")
        elif re.fullmatch(r"p[0-9]+", top) and int(top[1:]) <= len(scenario.packages):
            for path in sorted(real_tree(full) or {}):
                if path not in allowed_packages[int(top[1:]) - 1]:
                    left.append(f"{top}/{path}")
        elif top == "staging":
            for path in sorted(real_tree(full) or {}):
                if path not in staged:
                    left.append(f"staging/{path}")
        elif top == "staging.ref" and staging_there:
            continue
        else:
            left.append(top)
    return left


def package_problems(root, scenario, tree_is_new):
    """Every file the packages bring is in a package, in the staging tree or (the new tree) in
    the installed tree."""
    problems = []
    places = [os.path.join(root, f"p{n + 1}") for n in range(len(scenario.packages))]
    places.append(os.path.join(root, "staging"))
    if tree_is_new:
        places.append(os.path.join(root, "installed"))
    trees = [real_tree(p) or {} for p in places]
    for path, entry in sorted(scenario.package_files().items()):
        if not any(t.get(path) == entry for t in trees):
            problems.append(f"the package file {path} is in no package, nor in the staging "
                            "tree" + (", nor installed" if tree_is_new else ""))
    return problems


def check_state(crash, scenario, root, identities, corvane, old, new):
    """Lays the state out, recovers it, and returns what is wrong (empty: nothing)."""
    lay_out(crash.state, root, identities)
    installed = os.path.join(root, "installed")
    rc, out, err = corvane.run("recover", "--installed", installed)
    said = last_line(out) or last_line(err)
    problems = []
    actual = real_tree(installed)
    expect_new = crash.commit_begun
    # ROLLBACK off: where the copy had replaced a file, its old version is gone, and recover
    # must say so (exit 3, naming it) rather than claim the old version.
    lost = [] if scenario.rollback or expect_new or actual is None else sorted(
        p for p in scenario.package_files() if p in old and actual.get(p) != old[p])
    if lost:
        if rc != 3 or "its old version is gone" not in out + err:
            problems.append(f"recover exits {rc} and does not say that the old version of "
                            f"{lost[0]} is gone: {said or first_line(err)}")
    elif rc != 0:
        problems.append(f"recover exits {rc}: {said or first_line(err)}")
    if expect_new and new is None:
        raise RecordError("a state whose commit had begun in a scenario without a new tree")
    if not scenario.rollback and not expect_new:
        replaced = {p for p in scenario.package_files() if p in old}
        problems += partial_problems(actual, old, new, replaced)
    else:
        problems += tree_problems(actual, new if expect_new else old,
                                  "new" if expect_new else "old", old, new)
    left = leftovers(root, scenario)
    if left:
        problems.append("left over: " + ", ".join(left))
    problems += package_problems(root, scenario, expect_new)
    status_rc, status_out, status_err = corvane.run("status", "--installed", installed)
    if status_rc != 0:
        problems.append(f"status exits {status_rc}: "
                        f"{first_line(status_out) or first_line(status_err)}")
    return problems, said
