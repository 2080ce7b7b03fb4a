"""The scenarios: small trees and packages, and the corvane command whose run is recorded.

Each scenario lives under one root (WORK/NAME/run): the installed tree, the packages, the
staging tree and its reference file, and the journal directory, so that the record covers all
of them and every crash state is laid out at the paths the journal names.
"""

import os


class Link:
    def __init__(self, target):
        self.target = target


class Dir:
    pass


def contents_tree(contents):
    """Contents (path -> bytes, (bytes, mode), Link or Dir) as a tree of shadow.real_tree's form,
    with the directories that its paths need."""
    tree = {}
    for path, value in contents.items():
        parts = path.split("/")
        for i in range(1, len(parts)):
            tree.setdefault("/".join(parts[:i]), ("d", 0o755))
        if isinstance(value, Dir):
            tree[path] = ("d", 0o755)
        elif isinstance(value, Link):
            tree[path] = ("l", value.target)
        elif isinstance(value, tuple):
            tree[path] = ("f", value[1], value[0])
        else:
            tree[path] = ("f", 0o644, value)
    return tree


def write_contents(root, contents):
    os.makedirs(root, exist_ok=True)
    for path, entry in sorted(contents_tree(contents).items()):
        full = os.path.join(root, path)
        if entry[0] == "d":
            os.makedirs(full, exist_ok=True)
            os.chmod(full, entry[1])
        elif entry[0] == "l":
            os.symlink(entry[1], full)
        else:
            with open(full, "wb") as f:
                f.write(entry[2])
            os.chmod(full, entry[1])


class Scenario:
    """installed: the tree before the update; packages: the contents of each package, in order.
    command: the run recorded: "update", or "commit", "rollback", "recover" after a setup that
    kept the update (--no-commit) or killed it (at the call that kill_at picks from the fault
    library's trace of a whole update)."""

    def __init__(self, name, about, installed, packages, rollback=True, command="update",
                 setup=None, kill_at=None):
        self.name = name
        self.about = about
        self.installed = installed
        self.packages = packages
        self.rollback = rollback
        self.command = command
        self.setup = setup  # None, "kept" or "killed"
        self.kill_at = kill_at

    @property
    def ends_new(self):
        """Whether the recorded run leaves the new tree (else the old one)."""
        return self.command in ("update", "commit") or self.kill_at == "commit"

    def old_tree(self):
        return contents_tree(self.installed)

    def new_tree(self):
        """What a complete update installs, worked out from the contents: each package's entries in
        order over the installed tree, files and links replaced, directories made."""
        tree = dict(self.old_tree())
        for package in self.packages:
            for path, entry in contents_tree(package).items():
                if entry[0] == "d" and tree.get(path, ("",))[0] == "d":
                    continue
                tree[path] = entry
        return tree

    def package_files(self):
        """Each file and link that the packages bring, as the last package has it."""
        result = {}
        for package in self.packages:
            for path, entry in contents_tree(package).items():
                if entry[0] != "d":
                    result[path] = entry
        return result

    def package_entries(self, n):
        return set(contents_tree(self.packages[n]))


def _one_package_installed():
    installed = {}
    installed.update({f"bin/tool{i}": (f"tool{i} 1.0\n".encode(), 0o755) for i in range(1, 5)})
    installed.update({f"lib/lib{i}.so": f"lib{i} 1.0\n".encode() for i in range(1, 5)})
    installed.update({f"share/doc{i}.txt": f"doc{i} 1.0\n".encode() for i in range(1, 4)})
    installed["etc/tool.conf"] = b"setting=1\n"
    return installed  # 12 files


ONE_PACKAGE_INSTALLED = _one_package_installed()
ONE_PACKAGE = {
    # replaces 5
    "bin/tool1": (b"tool1 1.1\n", 0o755),
    "bin/tool2": (b"tool2 1.1\n", 0o755),
    "lib/lib1.so": b"lib1 1.1\n",
    "lib/lib2.so": b"lib2 1.1, a longer file than before\n",
    "share/doc1.txt": b"doc1 1.1\n",
    # adds 4, 2 of them in a new directory
    "bin/tool5": (b"tool5 1.1\n", 0o755),
    "lib/lib5.so": b"lib5 1.1\n",
    "plugins/one.so": b"plugin one 1.1\n",
    "plugins/two.so": b"plugin two 1.1\n",
    # and an empty directory
    "var/log": Dir(),
}

TWO_INSTALLED = {
    "bin/tool": Link("tool-1.0"),
    "bin/tool-1.0": (b"tool 1.0\n", 0o755),
    "lib/libx.so.1": b"libx 1\n",
    "lib/libx.so": Link("libx.so.1"),
    "share/readme": b"readme 1.0\n",
    "share/notes": b"notes 1.0\n",
    "etc/a.conf": b"a=1\n",
    "etc/b.conf": b"b=1\n",
}
TWO_FIRST = {
    "bin/tool-1.1": (b"tool 1.1\n", 0o755),
    "bin/tool": Link("tool-1.1"),  # a link replaces a link
    "share/readme": b"readme 1.1 from the first package\n",
    "share/notes": Link("readme"),  # a link replaces a file
    "plugins/p1.so": b"p1 1.1\n",
}
TWO_SECOND = {
    "share/readme": b"readme 1.2 from the second package\n",  # both packages bring it
    "lib/libx.so.2": b"libx 2\n",
    "lib/libx.so": Link("libx.so.2"),
    "lib/extra/deep/x.dat": b"deep new directories\n",
    "etc/b.conf": b"b=2\n",
}

SMALL_INSTALLED = {
    "bin/run": (b"run 1.0\n", 0o755),
    "bin/helper": (b"helper 1.0\n", 0o755),
    "lib/core.so": b"core 1.0\n",
    "lib/util.so": b"util 1.0\n",
    "share/info": b"info 1.0\n",
    "etc/run.conf": b"conf=1\n",
    "etc/keep.conf": b"keep\n",
    "doc/README": b"readme 1.0\n",
}
SMALL_PACKAGE = {
    "bin/run": (b"run 1.1\n", 0o755),
    "lib/core.so": b"core 1.1, grown\n",
    "share/info": b"info 1.1\n",
    "bin/run-new": Link("run"),
    "lib/plugins/extra.so": b"extra 1.1\n",
    "share/new.txt": b"new 1.1\n",
}
PREPARE_FIRST = {
    "bin/run": (b"run 1.1\n", 0o755),
    "lib/core.so": b"core 1.1\n",
    "lib/plugins/a.so": b"a 1.1\n",
}
PREPARE_SECOND = {
    "share/info": b"info 1.2\n",
    "share/more/one": b"one 1.2\n",
    "share/more/two": b"two 1.2\n",
    "bin/helper": (b"helper 1.2\n", 0o755),
}

SCENARIOS = [
    Scenario("one-package", "12 installed files; one package replaces 5, adds 4 (2 of them in "
             "a new directory) and an empty directory", ONE_PACKAGE_INSTALLED, [ONE_PACKAGE]),
    Scenario("two-packages", "two packages: links replacing a link and a file, a file both "
             "bring, new directories three levels deep", TWO_INSTALLED, [TWO_FIRST, TWO_SECOND]),
    Scenario("rollback-off", "ROLLBACK=FALSE: replaced files are deleted, not backed up",
             SMALL_INSTALLED, [SMALL_PACKAGE], rollback=False),
    Scenario("commit", "corvane commit of an update kept by --no-commit", SMALL_INSTALLED,
             [SMALL_PACKAGE], command="commit", setup="kept"),
    Scenario("rollback", "corvane rollback of an update kept by --no-commit", SMALL_INSTALLED,
             [SMALL_PACKAGE], command="rollback", setup="kept"),
    Scenario("recover-copy", "corvane recover of an update killed during the copy",
             SMALL_INSTALLED, [SMALL_PACKAGE], command="recover", setup="killed",
             kill_at="copy"),
    Scenario("recover-commit", "corvane recover of an update killed once its commit had begun",
             SMALL_INSTALLED, [SMALL_PACKAGE], command="recover", setup="killed",
             kill_at="commit"),
    Scenario("recover-prepare", "corvane recover of an update killed while it prepared the "
             "second of two packages", SMALL_INSTALLED, [PREPARE_FIRST, PREPARE_SECOND],
             command="recover", setup="killed", kill_at="prepare"),
]

BY_NAME = {s.name: s for s in SCENARIOS}


def kill_point(scenario, trace_lines, root):
    """The call of the fault library's trace after which the setup run is killed.

    copy: the second backup of an installed file; commit: the flush of the commit step (the
    last fsync of the installed tree's journal before the first backup is deleted); prepare:
    the second move of a file of the second package into the staging tree."""
    installed = os.path.join(root, "installed") + "/"
    journal = os.path.join(root, "journal") + "/"
    second = os.path.join(root, "p2") + "/"
    staging = os.path.join(root, "staging") + "/"
    seen = 0
    last_flush = None
    for line in trace_lines:
        parts = line.split(" ")
        if len(parts) < 4:
            continue
        number, function, paths = int(parts[0]), parts[1], parts[2:parts.index("=")]
        hit = False
        if scenario.kill_at == "copy":
            # A backup is a second name of the file (a link), or a rename where none can be made.
            hit = (function.startswith("rename") or function.startswith("link")) and \
                len(paths) == 2 and paths[0].startswith(installed) and paths[1].endswith(".BAK")
        elif scenario.kill_at == "commit":
            if function == "fsync" and len(paths) == 1 and paths[0].startswith(journal) and \
                    os.path.basename(paths[0]).startswith("apply-"):
                last_flush = number
            elif function.startswith("unlink") and paths and paths[0].startswith(installed) \
                    and paths[0].endswith(".BAK") and last_flush is not None:
                return last_flush
        elif scenario.kill_at == "prepare":
            hit = function.startswith("rename") and len(paths) == 2 and \
                paths[0].startswith(second) and paths[1].startswith(staging)
        if hit:
            seen += 1
            if seen == 2:
                return number
    return None
