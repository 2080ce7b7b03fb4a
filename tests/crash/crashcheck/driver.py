"""run-crash-check: records each scenario's run, builds its crash states under each model, and
checks that 'corvane recover' makes every one of them whole (see tests/crash/README.md)."""

import argparse
import os
import shutil
import sys
import tempfile
import time
import traceback

from . import cross
from .check import Corvane, check_state
from .scenarios import SCENARIOS, BY_NAME, kill_point, write_contents
from .shadow import RecordError, Shadow, read_record, real_tree
from .states import MODELS, build_states

EXIT_PASSED = 0
EXIT_FAILED = 1
EXIT_ERROR = 2


class Recorded:
    """A scenario after its recorded run: the operations, and what the states are checked
    against."""

    def __init__(self, scenario, root, shadow, ops, corvane, old, new, commit_op, initial_commit):
        self.scenario = scenario
        self.root = root
        self.shadow = shadow
        self.ops = ops
        self.corvane = corvane
        self.old = old
        self.new = new
        self.commit_op = commit_op
        self.initial_commit = initial_commit


def config_text(root, rollback):
    return ("[CONFIG]\nRETRY=FALSE\nROLLBACK=" + ("TRUE" if rollback else "FALSE") +
            "\nFILEREFNAME=FileRef.txt\nEXT=.bak\nJOURNAL=" + os.path.join(root, "journal") +
            "\n[PRIMARY_APPLICATION]\nValue=corvane|Corvane\n")


def write_trees(scenario, root):
    if os.path.lexists(root):
        shutil.rmtree(root)
    os.makedirs(os.path.join(root, "journal"))
    write_contents(os.path.join(root, "installed"), scenario.installed)
    for n, package in enumerate(scenario.packages):
        write_contents(os.path.join(root, f"p{n + 1}"), package)


def update_args(scenario, root, *extra):
    return ["update", "--installed", os.path.join(root, "installed"), "--staging",
            os.path.join(root, "staging")] + list(extra) + [
                os.path.join(root, f"p{n + 1}") for n in range(len(scenario.packages))]


def setup_run(scenario, root, corvane, fault_library, work):
    """Leaves the update the recorded command starts from: kept by --no-commit, or killed by the
    fault library at the chosen call (chosen from the trace of a whole update)."""
    if scenario.setup is None:
        return
    if scenario.setup == "kept":
        rc, _, err = corvane.run(*update_args(scenario, root, "--no-commit"))
        if rc != 0:
            raise RecordError(f"{scenario.name}: update --no-commit exits {rc}: {err.strip()}")
    else:
        trace = os.path.join(work, "setup-trace.txt")
        fault = {"LD_PRELOAD": fault_library, "CORVANE_FAULT_SCOPE": root,
                 "CORVANE_FAULT_TRACE": trace}
        rc, _, err = corvane.run(*update_args(scenario, root), extra_env=fault)
        if rc != 0:
            raise RecordError(f"{scenario.name}: the counted update exits {rc}: {err.strip()}")
        with open(trace) as f:
            at = kill_point(scenario, f.read().splitlines(), root)
        if at is None:
            raise RecordError(f"{scenario.name}: no call in the trace to kill the update at "
                              f"({scenario.kill_at})")
        write_trees(scenario, root)
        fault.update({"CORVANE_FAULT_AT": str(at), "CORVANE_FAULT_MODE": "kill"})
        rc, _, err = corvane.run(*update_args(scenario, root), extra_env=fault)
        if rc != -9:
            raise RecordError(f"{scenario.name}: the update to kill at call {at} exits {rc}: "
                              f"{err.strip()}")
    rc, out, _ = corvane.run("status", "--installed", os.path.join(root, "installed"))
    if rc != 3:
        raise RecordError(f"{scenario.name}: after the setup, status exits {rc} (expected 3, an "
                          f"unfinished update): {out.strip()}")


def journal_step(shadow, kind):
    """The last step (G record) of the snapshot's journals of that kind, "" without one, None
    when there is no such journal."""
    journal = shadow.initial.tree("journal") or {}
    found = None
    for path, entry in journal.items():
        if "/" not in path and path.startswith(kind + "-") and path.endswith(".journal") \
                and entry[0] == "f":
            found = ""
            for line in entry[2].split(b"\n"):
                if line.startswith(b"G\t"):
                    found = line[2:].decode()
    return found


def label_phases(ops, shadow):
    """prepare, copy, commit or rollback, for each operation; the commit step's write."""
    step = journal_step(shadow, "apply")
    phase = "prepare" if step is None else {"commit": "commit", "rollback": "rollback"}.get(
        step, "copy")
    commit_op = None
    for op in ops:
        name = os.path.basename(op.path or "")
        if op.name == "create" and name.startswith("apply-") and name.endswith(".journal"):
            phase = "copy"
        if op.kind == "data" and name.endswith(".journal"):
            if name.startswith("apply-") and b"G\tcommit\n" in op.data:
                phase = "commit"
                if commit_op is None:
                    commit_op = op.index
            elif b"G\trollback\n" in op.data:
                phase = "rollback"
        op.phase = phase
    return commit_op, step == "commit"


def record(scenario, work, binary, fault_library, strace=False):
    scenario_dir = os.path.join(work, scenario.name)
    if os.path.lexists(scenario_dir):
        shutil.rmtree(scenario_dir)
    root = os.path.join(scenario_dir, "run")
    config = os.path.join(scenario_dir, "config")
    home = os.path.join(work, "home")
    os.makedirs(config)
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(config, "Corvane.ini"), "w") as f:
        f.write(config_text(root, scenario.rollback))
    log = os.path.join(os.path.dirname(os.path.dirname(binary)), "etc", "corvane",
                       "LogCorvane_CORVANE.xml")
    if os.path.exists(log):
        shutil.copy(log, os.path.join(config, "LogCorvane_CORVANE.xml"))
    corvane = Corvane(binary, config, home, scenario_dir)

    write_trees(scenario, root)
    old = real_tree(os.path.join(root, "installed"))
    if old != scenario.old_tree():
        raise RecordError(f"{scenario.name}: the installed tree was not written as the scenario gives it")
    new = scenario.new_tree() if scenario.ends_new else None
    setup_run(scenario, root, corvane, fault_library, scenario_dir)

    shadow = Shadow(root)
    record_file = os.path.join(scenario_dir, "record.txt")
    open(record_file, "w").close()
    if scenario.command == "update":
        args = update_args(scenario, root)
    else:
        args = [scenario.command, "--installed", os.path.join(root, "installed")]
    strace_output = os.path.join(scenario_dir, "strace.txt")
    rc, _, err = corvane.run(*args, extra_env={"LD_PRELOAD": fault_library,
                                               "CORVANE_FAULT_RECORD": record_file,
                                               "CORVANE_FAULT_RECORD_ROOT": root},
                             prefix=cross.strace_prefix(strace_output) if strace else ())
    if rc != 0:
        raise RecordError(f"{scenario.name}: the recorded {scenario.command} exits {rc}: "
                          f"{err.strip()}")
    lines = read_record(record_file)
    if strace:
        seen = cross.compare(lines, strace_output, root, scenario.name)
        print(f"{scenario.name}: the record and strace agree: " +
              ", ".join(f"{n} {k}" for k, n in sorted(seen.items())))
    ops = shadow.replay(lines)
    shadow.final_check()
    after = real_tree(os.path.join(root, "installed"))
    expected = new if scenario.ends_new else old
    if after != expected:
        raise RecordError(f"{scenario.name}: the recorded {scenario.command} leaves an "
                          f"installed tree other than the {'new' if scenario.ends_new else 'old'}"
                          " one")
    commit_op, initial_commit = label_phases(ops, shadow)
    if scenario.ends_new and commit_op is None and not initial_commit:
        raise RecordError(f"{scenario.name}: the run writes no commit step")
    return Recorded(scenario, root, shadow, ops, corvane, old, new, commit_op, initial_commit)


def lost_text(crash, ops):
    names = {}
    for path, inode in crash.state.walk():
        names.setdefault(inode.id, path)
    files = {}
    for index in sorted(crash.dropped):
        op = ops[index - 1]
        path = names.get(op.inode, f"a file with no name ({op.path})")
        files.setdefault(path, []).append(op)
    parts = []
    for path, writes in files.items():
        text = f"{len(writes)} unflushed write{'s' if len(writes) > 1 else ''} to {path} lost"
        if path.endswith(".journal"):
            # The records lost, by their type letters.
            records = [line[:1].decode() for op in writes for line in op.data.split(b"\n")
                       if line]
            text += f" (records {' '.join(records)})"
        parts.append(text)
    return "; ".join(parts)


def point_text(crash, ops):
    if crash.point == 0:
        return "before the first operation"
    op = ops[crash.point - 1]
    return f"after operation {op.index} of {len(ops)} [{op.phase}] {op.describe}"


class Result:
    def __init__(self, scenario, model):
        self.scenario = scenario
        self.model = model
        self.ops = 0
        self.states = 0
        self.failures = []  # (crash, problems, said)
        self.by_phase = {}
        self.seconds = 0.0


def run_model(recorded, model, out, show):
    started = time.monotonic()
    result = Result(recorded.scenario.name, model)
    result.ops = len(recorded.ops)
    states = build_states(recorded.shadow.initial, recorded.ops, model, recorded.commit_op,
                          recorded.initial_commit)
    result.states = len(states)
    for crash in states:
        problems, said = check_state(crash, recorded.scenario, recorded.root,
                                     recorded.shadow.identities, recorded.corvane, recorded.old,
                                     recorded.new)
        if problems:
            result.failures.append((crash, problems, said))
            phase = recorded.ops[crash.point - 1].phase if crash.point else "start"
            result.by_phase[phase] = result.by_phase.get(phase, 0) + 1
    result.seconds = time.monotonic() - started
    phases = ", ".join(f"{p} {n}" for p, n in result.by_phase.items())
    print(f"{result.scenario} / {model}: {result.ops} operations, {result.states} states, "
          f"{len(result.failures)} failing" + (f" ({phases})" if phases else "") +
          f" [{result.seconds:.1f} s]", file=out)
    for crash, problems, said in result.failures[:show]:
        print(failure_text(crash, problems, said, recorded.ops, "    "), file=out)
    out.flush()
    return result


def failure_text(crash, problems, said, ops, indent):
    lines = [indent + "crash " + point_text(crash, ops)]
    lost = lost_text(crash, ops)
    if lost:
        lines.append(indent + "  " + lost)
    if said:
        lines.append(indent + f"  recover said: {said}")
    lines += [indent + "  - " + p for p in problems]
    return "\n".join(lines)


def parse_args(argv):
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(
        prog="run-crash-check",
        description="Power-loss crash states of corvane updates, each recovered and checked.")
    parser.add_argument("--model", choices=MODELS + ("both",), default="both")
    parser.add_argument("--scenario", action="append",
                        help="a scenario (repeatable; default: all): " +
                        ", ".join(s.name for s in SCENARIOS))
    parser.add_argument("--build", default=os.path.join(here, "..", "..", "build"),
                        help="the build directory (default: build/ of the source tree): its "
                        "test prefix tests/tools/prefix and its fault library")
    parser.add_argument("--corvane", help="the installed corvane (default: from --build)")
    parser.add_argument("--fault-library", help="libcorvane_fault.so (default: from --build)")
    parser.add_argument("--work", help="the work directory, missing or empty (default: a new "
                        "one in /tmp); removed at the end unless --keep")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    parser.add_argument("--show", type=int, default=3,
                        help="failures explained per scenario and model (default 3)")
    parser.add_argument("--report", help="write every failure to this file")
    parser.add_argument("--expect-failures", action="store_true",
                        help="for the checks known to fail until the journal is durable: exit 0 "
                        "when states fail, 1 when none does (the test can be flipped)")
    parser.add_argument("--list", action="store_true", help="list the scenarios")
    parser.add_argument("--strace", action="store_true",
                        help="also run each recorded command under strace and stop unless the "
                        "record holds every changing system call strace saw on the root")
    args = parser.parse_args(argv)
    args.corvane = os.path.abspath(args.corvane or os.path.join(args.build, "tests", "tools",
                                                                "prefix", "bin", "corvane"))
    args.fault_library = os.path.abspath(args.fault_library or os.path.join(
        args.build, "tests", "fault", "libcorvane_fault.so"))
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.list:
        for s in SCENARIOS:
            print(f"{s.name:16} {s.about}")
        return EXIT_PASSED
    out = sys.stdout
    chosen = SCENARIOS if not args.scenario else []
    for name in args.scenario or []:
        if name not in BY_NAME:
            print(f"run-crash-check: no scenario {name!r}; there are: "
                  + ", ".join(BY_NAME), file=sys.stderr)
            return EXIT_ERROR
        chosen.append(BY_NAME[name])
    models = MODELS if args.model == "both" else (args.model,)
    for path, what in ((args.corvane, "corvane"), (args.fault_library, "the fault library")):
        if not os.path.exists(path):
            print(f"run-crash-check: {what} is missing: {path} (build the project, and run "
                  "the test tools.install for the prefix)", file=sys.stderr)
            return EXIT_ERROR
    if os.geteuid() != 0:
        print("run-crash-check: runs as root (corvane checks who can write its trees)",
              file=sys.stderr)
        return EXIT_ERROR
    os.umask(0o022)
    # The work directory is deleted at the end: one given must hold nothing else.
    if args.work and os.path.lexists(args.work) and (
            not os.path.isdir(args.work) or os.listdir(args.work)):
        print(f"run-crash-check: --work {args.work}: not an empty directory", file=sys.stderr)
        return EXIT_ERROR
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="corvane-crash-")
    os.makedirs(work, exist_ok=True)
    work = os.path.realpath(work)
    results = []
    started = time.monotonic()
    try:
        for scenario in chosen:
            recorded = record(scenario, work, args.corvane, args.fault_library, args.strace)
            for model in models:
                results.append((recorded, run_model(recorded, model, out, args.show)))
    except RecordError as error:
        print(f"run-crash-check: {error}", file=sys.stderr)
        print(f"run-crash-check: the work directory is kept: {work}", file=sys.stderr)
        return EXIT_ERROR
    except Exception:  # a fault of the checker itself: never taken for failing states
        traceback.print_exc()
        print(f"run-crash-check: the work directory is kept: {work}", file=sys.stderr)
        return EXIT_ERROR
    failing = sum(len(r.failures) for _, r in results)
    states = sum(r.states for _, r in results)
    print(f"run-crash-check: {len(results)} checks, {states} states, {failing} failing, "
          f"{time.monotonic() - started:.1f} s", file=out)
    if args.report:
        with open(args.report, "w") as f:
            for recorded, r in results:
                print(f"== {r.scenario} / {r.model}: {r.states} states, {len(r.failures)} "
                      "failing", file=f)
                for crash, problems, said in r.failures:
                    print(failure_text(crash, problems, said, recorded.ops, "  "), file=f)
    if args.keep:
        print(f"run-crash-check: the work directory is kept: {work}", file=out)
    else:
        shutil.rmtree(work, ignore_errors=True)
    if args.expect_failures:
        quiet = [r for _, r in results if not r.failures]
        for r in quiet:
            print(f"run-crash-check: {r.scenario} / {r.model} was expected to fail and no state "
                  "failed: the journal may be durable now; register this check as passing",
                  file=out)
        return EXIT_FAILED if quiet else EXIT_PASSED
    return EXIT_FAILED if failing else EXIT_PASSED

