"""The crash-state checker's own parts: the fault library's record replayed by the shadow, the
two models' crash states, the layout of a state and the checks of a recovered tree.

    CORVANE_FAULT_LIBRARY=build/tests/fault/libcorvane_fault.so \
        python3 -m unittest discover -s tests/crash -p 'test_*.py'
"""

import os
import platform
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from crashcheck import check, states  # noqa: E402
from crashcheck.shadow import (Op, RecordError, Shadow, State, Inode, read_record,  # noqa: E402
                               real_tree)

FAULT_LIBRARY = os.environ.get("CORVANE_FAULT_LIBRARY", "")
# fsync through syscall(): a file call that the wrappers cannot see.
SYS_FSYNC = {"x86_64": 74, "aarch64": 82}.get(platform.machine())


class Recorded(unittest.TestCase):
    """A Python child makes file calls under the preloaded fault library; its record, replayed
    over a snapshot taken before, must end where the disk ends, call by call."""

    def setUp(self):
        self.assertTrue(os.path.exists(FAULT_LIBRARY),
                        f"CORVANE_FAULT_LIBRARY names no file: {FAULT_LIBRARY!r}")
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="crashcheck-test-"))
        self.root = os.path.join(self.work, "root")
        os.mkdir(self.root)
        self.record = os.path.join(self.work, "record.txt")
        open(self.record, "w").close()

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def run_child(self, body):
        script = textwrap.dedent("""
            import ctypes, os, sys
            libc = ctypes.CDLL(None, use_errno=True)
            R = sys.argv[1]
            def p(name):
                return os.path.join(R, name)
        """) + textwrap.dedent(body)
        env = dict(os.environ, LD_PRELOAD=FAULT_LIBRARY, CORVANE_FAULT_RECORD=self.record,
                   CORVANE_FAULT_RECORD_ROOT=self.root)
        done = subprocess.run([sys.executable, "-c", script, self.root], env=env,
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)

    def replay(self, shadow):
        ops = shadow.replay(read_record(self.record))
        shadow.final_check()
        return ops

    def test_every_modelled_call_replays_to_the_disk(self):
        with open(os.path.join(self.root, "old"), "wb") as f:
            f.write(b"old bytes\n")
        os.mkdir(os.path.join(self.root, "gone"))
        shadow = Shadow(self.root)
        self.run_child("""
            fd = os.open(p("a"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o640)
            os.write(fd, b"hello")
            os.pwrite(fd, b"J", 0)
            os.writev(fd, [b" wo", b"rld"])
            os.fsync(fd)
            os.ftruncate(fd, 9)
            os.fdatasync(fd)
            os.close(fd)
            os.mkdir(p("d"), 0o750)
            os.rename(p("a"), p("d/a"))
            os.link(p("d/a"), p("hard"))
            os.symlink("d/a", p("lnk"))
            os.chmod(p("hard"), 0o600)
            os.truncate(p("hard"), 4)
            os.utime(p("hard"), (1, 2))
            os.chown(p("hard"), 0, 0)
            t = os.open(p("d"), os.O_TMPFILE | os.O_WRONLY, 0o600)
            src = os.open(p("old"), os.O_RDONLY)
            os.copy_file_range(src, t, 4)
            os.sendfile(t, src, 4, 6)
            assert libc.linkat(-100, f"/proc/self/fd/{t}".encode(), -100, p("d/t").encode(),
                               0x400) == 0
            libc.syncfs(t)
            os.close(t)
            fd = os.open(p("old"), os.O_WRONLY | os.O_TRUNC)
            os.write(fd, b"new")
            libc.sync_file_range(fd, ctypes.c_longlong(0), ctypes.c_longlong(0), 2)
            os.close(fd)
            assert libc.renameat2(-100, p("old").encode(), -100, p("d/t").encode(), 2) == 0
            assert libc.renameat2(-100, p("hard").encode(), -100, p("d/t").encode(), 1) != 0
            os.unlink(p("lnk"))
            assert libc.remove(p("gone").encode()) == 0
            os.sync()
        """)
        ops = self.replay(shadow)
        self.assertEqual(
            [(op.kind, op.name) for op in ops],
            [("meta", "create"), ("data", "write"), ("data", "pwrite64"), ("data", "writev"),
             ("flush", "fsync"), ("meta", "truncate"), ("flush", "fdatasync"),
             ("meta", "mkdir"), ("meta", "rename"), ("meta", "link"), ("meta", "symlink"),
             ("meta", "mode"), ("meta", "truncate"), ("meta", "attribute"),
             ("meta", "attribute"), ("meta", "tmpfile"), ("data", "copy_file_range"),
             ("data", "sendfile64"), ("meta", "link"), ("flushall", "syncfs"),
             ("meta", "truncate"), ("data", "write"), ("none", "sync_file_range"),
             ("meta", "exchange"), ("meta", "unlink"), ("meta", "unlink"),
             ("flushall", "sync")])
        tree = shadow.state.tree()
        self.assertEqual(tree["d/a"], ("f", 0o600, b"Jell"))
        self.assertEqual(tree["d/t"], ("f", 0o644, b"new"))
        self.assertEqual(tree["old"], ("f", 0o600, b"old bytes\n"))
        self.assertNotIn("gone", tree)
        copied = [op for op in ops if op.name in ("copy_file_range", "sendfile64")]
        self.assertEqual([op.data for op in copied], [b"old ", b"bytes\n"])

    def test_a_call_that_the_shadow_does_not_model_stops_the_replay(self):
        open(os.path.join(self.root, "f"), "w").close()
        cases = [("fallocate", """
            fd = os.open(p("f"), os.O_WRONLY)
            assert libc.fallocate(fd, 0, ctypes.c_long(0), ctypes.c_long(4096)) == 0
            """, "fallocate is not modelled")]
        if SYS_FSYNC is not None:
            cases.append(("syscall", f"""
            fd = os.open(p("f"), os.O_WRONLY)
            assert libc.syscall({SYS_FSYNC}, fd) == 0
            """, f"file call number {SYS_FSYNC} made through syscall()"))
        for name, body, message in cases:
            with self.subTest(name):
                open(self.record, "w").close()
                shadow = Shadow(self.root)
                self.run_child(body)
                with self.assertRaises(RecordError) as raised:
                    shadow.replay(read_record(self.record))
                self.assertIn(message, str(raised.exception))

    def test_a_change_the_record_did_not_see_stops_the_replay(self):
        cases = [
            # Behind the shadow's back: the file moved; the child removes it by its new name.
            ("moved", lambda: os.rename(os.path.join(self.root, "f"),
                                        os.path.join(self.root, "g")),
             'os.unlink(p("g"))', "g removed, but the shadow has nothing there"),
            # Bytes appended: the child's append lands after them, the shadow's before.
            ("grown", lambda: append(os.path.join(self.root, "f"), b"de"), """
                fd = os.open(p("f"), os.O_WRONLY | os.O_APPEND)
                os.write(fd, b"f")
                """, "the shadow differs from the disk at: f"),
        ]
        for name, change, body, message in cases:
            with self.subTest(name):
                open(self.record, "w").close()
                for entry in os.listdir(self.root):
                    os.unlink(os.path.join(self.root, entry))
                with open(os.path.join(self.root, "f"), "wb") as f:
                    f.write(b"abc")
                shadow = Shadow(self.root)
                change()
                self.run_child(body)
                with self.assertRaises(RecordError) as raised:
                    self.replay(shadow)
                self.assertIn(message, str(raised.exception))


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def synthetic(steps):
    """A snapshot holding only the root, and operations on it: ("create", name),
    ("write", name, bytes), ("rename", old, new), ("flush", name), ("flushall",)."""
    initial = State({1: Inode(1, "d", 0o755)}, 1)
    shadow = initial.copy()
    numbers = {}
    ops = []
    for step in steps:
        if step[0] == "create":
            number = len(shadow.inodes) + 1
            numbers[step[1]] = number
            op = Op("meta", "create", f"create {step[1]}",
                    ("create", 1, step[1], number, "f", 0o644, None), inode=number, path=step[1])
        elif step[0] == "write":
            number = numbers[step[1]]
            op = Op("data", "write", f"write {step[1]}",
                    ("write", number, len(shadow.inodes[number].data), step[2]),
                    inode=number, path=step[1])
            op.data = step[2]
        elif step[0] == "rename":
            numbers[step[2]] = numbers.pop(step[1])
            op = Op("meta", "rename", f"rename {step[1]}", ("rename", 1, step[1], 1, step[2], 0))
        elif step[0] == "flush":
            op = Op("flush", "fsync", "fsync", ("flush", numbers[step[1]]),
                    inode=numbers[step[1]])
        else:
            op = Op("flushall", "syncfs", "syncfs", ("flushall",))
        op.index = len(ops) + 1
        ops.append(op)
        shadow.apply(op.effect)
    return initial, ops


def summary(crash_states):
    """(point, writes lost, the root's files and bytes) of each state."""
    return [(c.point, sorted(c.dropped),
             {path: entry[2] for path, entry in c.state.tree().items()}) for c in crash_states]


class Models(unittest.TestCase):
    def test_a_write_before_a_rename_is_lost_only_under_the_weak_model(self):
        initial, ops = synthetic([("create", "tmp"), ("write", "tmp", b"data"),
                                  ("rename", "tmp", "file")])
        self.assertEqual(summary(states.build_states(initial, ops, "ordered", None, False)), [
            (0, [], {}),
            (1, [], {"tmp": b""}),
            (2, [], {"tmp": b"data"}),  # lost at 2: the same state as at 1
            (3, [], {"file": b"data"}),
        ])
        self.assertEqual(summary(states.build_states(initial, ops, "weak", None, False)), [
            (0, [], {}),
            (1, [], {"tmp": b""}),
            (2, [], {"tmp": b"data"}),
            (3, [], {"file": b"data"}),
            (3, [2], {"file": b""}),
        ])

    def test_a_flushed_write_is_never_lost(self):
        for flush in (("flush", "tmp"), ("flushall",)):
            with self.subTest(flush[0]):
                initial, ops = synthetic([("create", "tmp"), ("write", "tmp", b"data"), flush,
                                          ("rename", "tmp", "file")])
                weak = states.build_states(initial, ops, "weak", None, False)
                self.assertEqual([c.dropped for c in weak if c.point >= 3], [frozenset()])

    def test_losses_are_per_file_none_all_each_alone_and_all_but_each(self):
        steps = [("create", n) for n in "abc"] + [("write", n, b"x") for n in "abc"]
        initial, ops = synthetic(steps + [("rename", "a", "z")])
        weak = states.build_states(initial, ops, "weak", None, False)
        last = sorted(sorted(c.dropped) for c in weak if c.point == 7)
        self.assertEqual(last, [[], [4], [4, 5], [4, 5, 6], [4, 6], [5], [5, 6], [6]])
        # Ordered: after the rename every write is durable; before it the three trailing ones.
        ordered = states.build_states(initial, ops, "ordered", None, False)
        self.assertEqual([sorted(c.dropped) for c in ordered if c.point == 7], [[]])

    def test_the_commit_has_begun_only_where_its_step_reached_the_disk(self):
        initial, ops = synthetic([("create", "journal"), ("write", "journal", b"G\tcommit\n"),
                                  ("create", "other")])
        weak = states.build_states(initial, ops, "weak", 2, False)
        self.assertEqual([(c.point, sorted(c.dropped), c.commit_begun) for c in weak],
                         [(0, [], False), (1, [], False), (2, [], True), (3, [], True),
                          (3, [2], False)])


class Layout(unittest.TestCase):
    def setUp(self):
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="crashcheck-test-"))
        self.root = os.path.join(self.work, "root")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_the_journal_names_the_inodes_that_now_stand_for_the_recorded_ones(self):
        state = State({1: Inode(1, "d", 0o755), 2: Inode(2, "d", 0o700), 3: Inode(3, "f", 0o640),
                       4: Inode(4, "d", 0o755), 5: Inode(5, "f", 0o644)}, 1)
        state.inodes[1].entries = {"installed": 2, "journal": 4}
        state.inodes[2].entries = {"a": 3, "b": 3}
        tree = b"0000fe00-00000000000000aa"
        kept = b"0000fe00-00000000000000bb"
        gone = b"0000fe00-00000000000000cc"
        state.inodes[4].entries = {"apply-" + tree.decode() + ".journal": 5}
        state.inodes[5].data = bytearray(b"I\tZ:\\installed\t" + tree + b"\nR\t" + kept +
                                         b"\tZ:\\a\nR\t" + gone + b"\tZ:\\c\n")
        identities = [((0xFE00, 0xAA), 2), ((0xFE00, 0xBB), 3), ((0xFE00, 0xCC), 9)]
        check.lay_out(state, self.root, identities)
        installed = os.lstat(os.path.join(self.root, "installed"))
        a = os.lstat(os.path.join(self.root, "installed/a"))
        self.assertEqual(a.st_ino, os.lstat(os.path.join(self.root, "installed/b")).st_ino)
        self.assertEqual(oct(a.st_mode & 0o7777), oct(0o640))
        self.assertEqual(oct(installed.st_mode & 0o7777), oct(0o700))
        new_tree = check.identity_text((installed.st_dev, installed.st_ino))
        new_a = check.identity_text((a.st_dev, a.st_ino))
        dead = check.identity_text((0xFE00, check.DEAD_INODE + 1))
        name = "apply-" + new_tree.decode() + ".journal"
        self.assertEqual(os.listdir(os.path.join(self.root, "journal")), [name])
        with open(os.path.join(self.root, "journal", name), "rb") as f:
            self.assertEqual(f.read(), b"I\tZ:\\installed\t" + new_tree + b"\nR\t" + new_a +
                             b"\tZ:\\a\nR\t" + dead + b"\tZ:\\c\n")

    def test_an_inode_the_record_never_saw_stops_the_layout(self):
        state = State({1: Inode(1, "d", 0o755), 2: Inode(2, "d", 0o755), 3: Inode(3, "f", 0o644)},
                      1)
        state.inodes[1].entries = {"journal": 2}
        state.inodes[2].entries = {"x.journal": 3}
        state.inodes[3].data = bytearray(b"R\t0000fe00-0000000000000123\n")
        with self.assertRaises(RecordError):
            check.lay_out(state, self.root, [])


class TreeChecks(unittest.TestCase):
    OLD = {"bin": ("d", 0o755), "bin/a": ("f", 0o755, b"a 1.0\n"), "k": ("f", 0o644, b"k\n")}
    NEW = {"bin": ("d", 0o755), "bin/a": ("f", 0o755, b"a 1.1 longer\n"),
           "k": ("f", 0o644, b"k\n"), "n": ("l", "bin/a")}

    def test_what_differs_from_the_expected_tree_is_named(self):
        cases = [
            (dict(self.OLD), "old", []),
            ({**self.OLD, "bin/a.BAK": ("f", 0o755, b"a 1.0\n")}, "old",
             ["bin/a.BAK is there, not in the old tree"]),
            ({k: v for k, v in self.OLD.items() if k != "bin/a"}, "old", ["bin/a is missing"]),
            ({**self.OLD, "bin/a": ("f", 0o755, b"")}, "old",
             ["bin/a is empty (expected the old version)"]),
            ({**self.NEW, "bin/a": ("f", 0o755, b"a 1.1")}, "new",
             ["bin/a is cut to 5 of 13 bytes (expected the new version)"]),
            ({**self.NEW, "bin/a": ("f", 0o755, b"a 1.0\n")}, "new",
             ["bin/a holds the old version (expected the new version)"]),
            ({**self.NEW, "n": ("f", 0o644, b"x")}, "new",
             ["n is a file, the new tree has a link"]),
            ({**self.NEW, "bin/a": ("f", 0o600, b"a 1.1 longer\n")}, "new",
             ["bin/a has mode 600, expected 755"]),
        ]
        for actual, name, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(check.tree_problems(actual, self.OLD if name == "old"
                                                     else self.NEW, name, self.OLD, self.NEW),
                                 expected)

    def test_without_rollback_only_replaced_files_may_differ_from_the_old_tree(self):
        replaced = {"bin/a"}
        cases = [
            (dict(self.OLD), []),
            ({**self.OLD, "bin/a": self.NEW["bin/a"]}, []),
            ({k: v for k, v in self.OLD.items() if k != "bin/a"}, []),
            ({**self.OLD, "bin/a": ("f", 0o755, b"")}, ["bin/a is neither its old nor its new "
                                                       "version"]),
            ({k: v for k, v in self.OLD.items() if k != "k"},
             ["k is missing (the update does not replace it)"]),
            ({**self.OLD, "n": ("l", "bin/a")}, ["n is there, not in the old tree"]),
        ]
        for actual, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(check.partial_problems(actual, self.OLD, self.NEW, replaced),
                                 expected)

    def test_real_tree_reads_what_state_tree_would_hold(self):
        work = tempfile.mkdtemp(prefix="crashcheck-test-")
        try:
            os.makedirs(os.path.join(work, "d/e"))
            with open(os.path.join(work, "d/f"), "wb") as f:
                f.write(b"bytes")
            os.chmod(os.path.join(work, "d/f"), 0o600)
            os.symlink("d", os.path.join(work, "l"))
            self.assertEqual(real_tree(work), {"d": ("d", 0o755), "d/e": ("d", 0o755),
                                               "d/f": ("f", 0o600, b"bytes"), "l": ("l", "d")})
        finally:
            shutil.rmtree(work)


if __name__ == "__main__":
    unittest.main()
