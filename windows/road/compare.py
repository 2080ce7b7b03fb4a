"""Compares the results of the road on the two builds (see run-road).

compare.py RESULTS: RESULTS/linux and RESULTS/wine are the work trees after each run,
RESULTS/linux.out and RESULTS/wine.out the host's output, RESULTS/*.err its errors (whose
first line names the ANSI code page the host used).

What the library writes as text is in the ANSI code page: UTF-8 on Linux, the Windows code page
under Wine. The Linux texts are brought into the Windows code page for the comparison, each byte
that is not part of UTF-8 kept as it is (the log's 0xE9 of "effectué" is such a byte on both).
The Windows log ends its records with CR LF and the Windows host writes its output in text
mode: those CR LF become LF. Nothing else is mapped. Exit status 0 when all is equal, 1 when not.
"""
import os
import re
import stat
import sys

RECORD_END = b"~~EOR~~\n"
# The reference files the road writes, beside the trees.
REFERENCE_FILES = {"p1.txt", "p2.txt", "p3.txt", "merged.txt", "merged3.txt"}
LOG = "road.log"


def code_page(err_file):
    with open(err_file, "rb") as f:
        first = f.readline().decode("ascii", "replace")
    match = re.match(r"ANSI code page: (\d+)", first)
    if not match:
        sys.exit("compare: %s does not name the ANSI code page" % err_file)
    return int(match.group(1))


def to_code_page(data, page):
    """UTF-8 text (any other byte kept) in the given Windows code page."""
    if page == 65001:
        return data
    return data.decode("utf-8", "surrogateescape").encode("cp%d" % page, "surrogateescape")


def listing(root):
    """Every entry below root: relative path (bytes) -> (kind, permission bits, bytes)."""
    entries = {}
    root_b = os.fsencode(root)
    for directory, dirs, files in os.walk(root_b):
        for name in dirs + files:
            path = os.path.join(directory, name)
            rel = os.path.relpath(path, root_b)
            st = os.lstat(path)
            mode = "%04o" % stat.S_IMODE(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                entries[rel] = ("link", mode, os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                entries[rel] = ("dir", mode, b"")
            else:
                with open(path, "rb") as f:
                    entries[rel] = ("file", mode, f.read())
    return entries


def records(data):
    if data and not data.endswith(RECORD_END):
        return None
    return data.split(RECORD_END)[:-1]


def show(data, limit=160):
    text = repr(data)
    return text if len(text) <= limit else text[:limit] + "..."


def main():
    results = sys.argv[1]
    linux_page = code_page(os.path.join(results, "linux.err"))
    wine_page = code_page(os.path.join(results, "wine.err"))
    if linux_page != 65001:
        sys.exit("compare: the Linux host did not use UTF-8")
    differences = []

    def differ(what, linux, wine):
        differences.append("%s\n    linux: %s\n    wine:  %s" % (what, show(linux), show(wine)))

    # The host's calls and results: the same texts, in text mode on Windows.
    with open(os.path.join(results, "linux.out"), "rb") as f:
        linux_out = f.read().split(b"\n")
    with open(os.path.join(results, "wine.out"), "rb") as f:
        wine_out = f.read().replace(b"\r\n", b"\n").split(b"\n")
    for i in range(max(len(linux_out), len(wine_out))):
        a = linux_out[i] if i < len(linux_out) else b"<none>"
        b = wine_out[i] if i < len(wine_out) else b"<none>"
        if a != b:
            differ("host output line %d" % (i + 1), a, b)

    linux = listing(os.path.join(results, "linux"))
    wine = listing(os.path.join(results, "wine"))
    # The library itself differs by build; what is beside it is compared.
    for tree in (linux, wine):
        for name in ("libCorvane.so", "Corvane.dll"):
            tree.pop(os.path.join(b"lib", os.fsencode(name)), None)
    for path in sorted(set(linux) | set(wine)):
        shown = path.decode("utf-8", "backslashreplace")
        if path not in linux or path not in wine:
            differ("entry " + shown, linux.get(path, "<absent>"), wine.get(path, "<absent>"))
            continue
        a, b = linux[path], wine[path]
        if a[0] != b[0]:
            differ("type of " + shown, a[0], b[0])
            continue
        if a[1] != b[1]:
            differ("permission bits of " + shown, a[1], b[1])
        if a[0] != "file":
            if a[2] != b[2]:
                differ(shown, a[2], b[2])
            continue
        a, b = a[2], b[2]
        name = path.decode("utf-8", "surrogateescape")
        if name == LOG:
            linux_records = records(to_code_page(a, wine_page))
            wine_records = records(b.replace(b"~~EOR~~\r\n", RECORD_END))
            if linux_records is None or wine_records is None:
                differ("log: not a list of records", a[-40:], b[-40:])
                continue
            for i in range(max(len(linux_records), len(wine_records))):
                x = linux_records[i] if i < len(linux_records) else b"<none>"
                y = wine_records[i] if i < len(wine_records) else b"<none>"
                if x != y:
                    differ("log record %d" % (i + 1), x, y)
            if not linux_records:
                differ("log: no records", a, b)
        elif name in REFERENCE_FILES:
            if to_code_page(a, wine_page) != b:
                differ("reference file " + shown, a, b)
        elif a != b:
            differ("content of " + shown, a, b)

    log = linux.get(os.fsencode(LOG), ("", "", b""))[2]
    compared = "%d entries, %d log records" % (
        len(linux), len(records(to_code_page(log, wine_page)) or []))
    if differences:
        print("compare: %d differences between libCorvane.so and Corvane.dll (ANSI code page %d):"
              % (len(differences), wine_page))
        for d in differences[:40]:
            print("  " + d)
        print("compare: FAILED: %s" % compared)
        return 1
    print("compare: OK: %s equal (ANSI code page %d mapped, CR LF mapped)" % (compared, wine_page))
    return 0


if __name__ == "__main__":
    sys.exit(main())
