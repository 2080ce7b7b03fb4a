"""Crash states: what the disk may hold after a power loss right after any operation of a run.

A crash point k (0 to the number of operations) means that operations 1..k were issued and
nothing after them. Both models keep every metadata operation up to k, in order (ext4's
journalled metadata); they differ in which data writes up to k may be lost:

  ordered  a write is durable once its file was flushed (fsync or fdatasync of it, syncfs or sync)
           or once any later metadata operation was issued: only the writes after the last
           metadata operation before the crash, and not flushed, may be lost (ext4 data=ordered
           without delayed allocation).
  weak     any write not flushed before the crash may be lost, although later metadata
           operations survive (ext4 with delayed allocation: a rename or a link reaches the
           disk before the data of the file it names).

A file whose unflushed writes are lost keeps what it held at its last flush: a new file is then
empty, also under a name that a later rename or link gave it. Writes are lost per file, all of a
file's unflushed writes at once; of the files with unflushed writes at a crash point, the states
lose none of them, all of them, each one alone, and all but each one. Each distinct state is
built once: two crash points that leave the same tree (same entries, bytes, modes and inodes)
with the same expectation are one state.
"""

import hashlib

from .shadow import State

MODELS = ("ordered", "weak")


class CrashState:
    def __init__(self, point, dropped, model, state, commit_begun):
        self.point = point  # operations 1..point were issued
        self.dropped = dropped  # indices of the data writes lost
        self.model = model
        self.state = state
        self.commit_begun = commit_begun
        self.points = 1  # how many (point, writes lost) pairs give this state


def loss_sets(groups):
    """The sets of writes lost at one crash point, from the unflushed writes of each file."""
    everything = frozenset(i for ops in groups.values() for i in ops)
    sets = {frozenset()}
    if everything:
        sets.add(everything)
        for ops in groups.values():
            sets.add(frozenset(ops))
            sets.add(everything - frozenset(ops))
    return sorted(sets, key=lambda s: (len(s), sorted(s)))


def candidates(ops, model):
    """For each crash point 0..len(ops): the unflushed writes that may be lost, by inode."""
    pending = {}  # inode -> unflushed write indices
    trailing = []  # unflushed writes issued since the last metadata operation
    yield 0, {}
    for op in ops:
        if op.kind == "data":
            pending.setdefault(op.inode, []).append(op.index)
            trailing.append(op.index)
        elif op.kind == "flush":
            pending.pop(op.inode, None)
            trailing = [i for i in trailing if ops[i - 1].inode != op.inode]
        elif op.kind == "flushall":
            pending.clear()
            trailing = []
        elif op.kind == "meta":
            trailing = []
        if model == "weak":
            groups = {inode: list(writes) for inode, writes in pending.items()}
        else:
            groups = {}
            for i in trailing:
                groups.setdefault(ops[i - 1].inode, []).append(i)
        yield op.index, groups


def state_key(state, commit_begun):
    digest = hashlib.sha256(b"commit" if commit_begun else b"no commit")
    for path, inode in state.walk():
        digest.update(path.encode("utf-8", "surrogateescape") + b"\0")
        digest.update(f"{inode.kind} {inode.mode:o} {inode.id} ".encode())
        if inode.kind == "f":
            digest.update(hashlib.sha256(inode.data).digest())
        elif inode.kind == "l":
            digest.update(inode.target.encode("utf-8", "surrogateescape"))
        digest.update(b"\n")
    return digest.digest()


def build_states(initial, ops, model, commit_op, initial_commit):
    """The distinct crash states of a run under a model, in order of their first crash point."""
    full = initial.copy()
    # The operations that set each inode's bytes: rebuilt for the inodes that lose writes.
    content_ops = {}
    states = {}
    ordered = []
    for point, groups in candidates(ops, model):
        if point > 0:
            op = ops[point - 1]
            full.apply(op.effect)
            if op.effect[0] in ("write", "truncate"):
                content_ops.setdefault(op.effect[1], []).append(point)
        for dropped in loss_sets(groups):
            state = full
            if dropped:
                state = State(dict(full.inodes), full.root)
                for inode in {ops[i - 1].inode for i in dropped}:
                    state.inodes[inode] = rebuilt(initial, full.inodes[inode], ops,
                                                  content_ops.get(inode, []), dropped)
            commit_begun = initial_commit or (
                commit_op is not None and commit_op <= point and commit_op not in dropped)
            key = state_key(state, commit_begun)
            if key in states:
                states[key].points += 1
                continue
            crash = CrashState(point, dropped, model, state.copy(), commit_begun)
            states[key] = crash
            ordered.append(crash)
    return ordered


def rebuilt(initial, inode, ops, content_ops, dropped):
    """The inode with the writes in dropped left out of its bytes."""
    copy = inode.copy()
    start = initial.inodes.get(inode.id)
    copy.data = bytearray(start.data) if start is not None and start.kind == "f" else bytearray()
    scratch = State({inode.id: copy}, None)
    for index in content_ops:
        if index not in dropped:
            scratch.apply(ops[index - 1].effect)
    return copy
