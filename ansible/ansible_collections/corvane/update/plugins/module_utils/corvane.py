# -*- coding: utf-8 -*-
"""Runs the corvane command on a managed host and reads the JSON document it prints."""

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

import json

# The exit statuses of corvane, the same for every command.
EXIT_DONE = 0
EXIT_FAILED = 1
EXIT_REFUSED = 2
EXIT_NOT_WHOLE = 3
EXIT_CLEANUP_INCOMPLETE = 4
EXIT_INTERRUPTED = 130

EXIT_MEANINGS = {
    EXIT_DONE: 'done',
    EXIT_FAILED: 'failed; the installed tree is as it was',
    EXIT_REFUSED: 'wrong arguments, or refused before anything was touched',
    EXIT_NOT_WHOLE: 'the installed tree is not whole: an unfinished update needs corvane recover',
    EXIT_CLEANUP_INCOMPLETE: 'the update is installed, but its clean-up did not complete',
    EXIT_INTERRUPTED: 'interrupted, and rolled back completely',
}

COMMON_ARGUMENT_SPEC = dict(
    installed=dict(type='path', required=True),
    executable=dict(type='path'),
)


def corvane_executable(module):
    """The corvane command: the executable option, else corvane on the host's PATH."""
    executable = module.params.get('executable')
    if executable:
        return executable
    return module.get_bin_path('corvane', required=True)


def one_line_reason(rc, stderr):
    """The last line corvane wrote on standard error that is not its pointer to the log,
    or what the exit status means when it wrote none."""
    lines = [line.strip() for line in (stderr or '').splitlines() if line.strip()]
    lines = [line for line in lines if not line.startswith("corvane: the library's log:")]
    if lines:
        return lines[-1]
    return 'corvane exited with status %d: %s' % (rc, EXIT_MEANINGS.get(rc, 'unknown status'))


def read_document(stdout):
    """The JSON document corvane printed at the end of its standard output (an object),
    or None when there is none."""
    text = (stdout or '').strip()
    if not text:
        return None
    try:
        document = json.loads(text)
    except ValueError:
        # Anything printed before the document (it starts on a line of its own).
        document = None
        start = text.rfind('\n{')
        while start != -1 and document is None:
            try:
                document = json.loads(text[start + 1:])
            except ValueError:
                start = text.rfind('\n{', 0, start)
    if not isinstance(document, dict):
        return None
    return document


def run_corvane(module, args):
    """Runs corvane with args (a list, never through a shell); returns (rc, stdout, stderr)."""
    command = [corvane_executable(module)] + list(args)
    return module.run_command(command, check_rc=False, environ_update=dict(LC_ALL='C.UTF-8'))


def run_json(module, args):
    """Runs corvane with args and --json; returns (rc, document, stdout, stderr). The
    document is None when corvane printed none (a crash, or a corvane without --json)."""
    rc, stdout, stderr = run_corvane(module, list(args[:1]) + ['--json'] + list(args[1:]))
    return rc, read_document(stdout), stdout, stderr


def has_command(module, command):
    """Whether corvane has the command (an older corvane has no status or recover)."""
    rc, dummy, dummy = run_corvane(module, [command, '--help'])
    return rc == 0


def has_option(module, command, option):
    """Whether `corvane COMMAND` takes option (an older corvane has no --json): asked as
    `corvane COMMAND OPTION --help`, which an older corvane refuses as an unknown option. An
    option that takes a value is asked with one, as `--check=true`."""
    rc, dummy, dummy = run_corvane(module, [command, option, '--help'])
    return rc == 0
