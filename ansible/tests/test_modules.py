#!/usr/bin/python3
"""The modules of corvane.update against the documents and exit statuses of corvane.

Each case runs a module the way Ansible does (its arguments as JSON on standard input) with
`executable` pointing at a scripted corvane that answers one case: a document on standard
output, lines on standard error, an exit status. The case checks the command line the module
ran and every field of the result that Ansible acts on (failed, changed, msg, diff, facts).

Run: python3 -m unittest discover -s ansible/tests -p 'test_*.py'
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTIONS = os.path.dirname(HERE)  # ansible/, which holds ansible_collections/
MODULES = os.path.join(COLLECTIONS, 'ansible_collections', 'corvane', 'update', 'plugins',
                       'modules')

SCRIPTED_CORVANE = textwrap.dedent('''\
    #!/usr/bin/python3
    import json, os, sys
    case = json.load(open(os.environ['CORVANE_CASE']))
    with open(os.environ['CORVANE_CALLS'], 'a') as calls:
        calls.write(json.dumps(sys.argv[1:]) + '\\n')
    if '--help' in sys.argv:
        # The commands this corvane has, each with the options it takes.
        commands = case.get('commands', {})
        if sys.argv[1] not in commands:
            sys.stderr.write("corvane: unknown command '%s'\\n" % sys.argv[1])
            sys.exit(2)
        for arg in sys.argv[2:]:
            # An option with its value (--check=true) is known by its name.
            if arg != '--help' and arg.split('=', 1)[0] not in commands[sys.argv[1]]:
                sys.stderr.write("corvane: unknown option '%s'\\n" % arg)
                sys.exit(2)
        sys.stdout.write('Usage: corvane %s ...\\n' % sys.argv[1])
        sys.exit(0)
    sys.stdout.write(case.get('stdout', ''))
    sys.stderr.write(case.get('stderr', ''))
    sys.exit(case.get('rc', 0))
    ''')

COMMANDS = {'update': ['--installed', '--staging', '--no-commit', '-n', '--dry-run', '--json'],
            'status': ['--installed', '--json'], 'recover': ['--installed', '--json']}
COMMANDS_OLD = {'update': ['--installed', '--staging', '--no-commit']}
COMMANDS_CHECK = dict(COMMANDS, update=COMMANDS['update'] + ['--check', '--check-timeout'])


def update_document(outcome, exit_status, reason=None, replaced=(), added=(), created=()):
    return {'outcome': outcome, 'exit_status': exit_status, 'reason': reason,
            'installed': '/opt/tool', 'staging': '/var/tmp/st', 'packages': ['/srv/p1'],
            'steps': [], 'replaced': list(replaced), 'added': list(added),
            'created': list(created), 'backups_kept': [], 'log': None}


class ModuleCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='corvane-modules.')
        self.addCleanup(shutil.rmtree, self.work)
        self.corvane = os.path.join(self.work, 'corvane')
        with open(self.corvane, 'w') as f:
            f.write(SCRIPTED_CORVANE)
        os.chmod(self.corvane, 0o755)
        self.calls_file = os.path.join(self.work, 'calls')

    def run_module(self, module, args, case, check_mode=False, diff=False):
        """Runs module with args against a corvane that answers case; returns the result and
        the corvane command lines it ran (without the --help probes)."""
        case_file = os.path.join(self.work, 'case.json')
        with open(case_file, 'w') as f:
            json.dump(case, f)
        open(self.calls_file, 'w').close()
        module_args = dict(args, executable=self.corvane, _ansible_check_mode=check_mode,
                           _ansible_diff=diff, _ansible_tmpdir=self.work,
                           _ansible_remote_tmp=self.work, _ansible_keep_remote_files=False)
        env = dict(os.environ, PYTHONPATH=COLLECTIONS, CORVANE_CASE=case_file,
                   CORVANE_CALLS=self.calls_file, LC_ALL='C.UTF-8')
        process = subprocess.run(
            [sys.executable, os.path.join(MODULES, module + '.py')],
            input=json.dumps({'ANSIBLE_MODULE_ARGS': module_args}), capture_output=True,
            text=True, env=env, timeout=60, check=False)
        self.assertTrue(process.stdout.strip(), process.stderr)
        result = json.loads(process.stdout)
        with open(self.calls_file) as f:
            calls = [json.loads(line) for line in f]
        return result, [call for call in calls if '--help' not in call]


UPDATE_ARGS = {'installed': '/opt/tool', 'staging': '/var/tmp/st',
               'packages': ['/srv/p1', '/srv/-p2']}
UPDATE_COMMAND = ['update', '--json', '--installed', '/opt/tool', '--staging', '/var/tmp/st',
                  '--', '/srv/p1', '/srv/-p2']


class UpdateTest(ModuleCase):
    # outcome, exit status, reason: failed, changed
    OUTCOMES = [
        ('committed', 0, None, False, True),
        ('not committed', 0, None, False, True),
        ('rolled back', 1, 'corvane: apply: /opt/tool/lib/a.so: Operation not permitted (1)',
         True, False),
        ('refused', 2, 'corvane: update: /srv/p1: not on the file system of /var/tmp/st',
         True, False),
        ('unfinished', 3, 'corvane: an unfinished update of /opt/tool needs '
         "'corvane recover --installed /opt/tool'", True, True),
        ('clean-up incomplete', 4, 'corvane: commit: /opt/tool/a.so.BAK: cannot delete',
         False, True),
        ('interrupted', 130, 'corvane: interrupted; rolled back', True, False),
    ]

    def test_each_outcome_gives_failed_changed_and_the_reason(self):
        for outcome, rc, reason, failed, changed in self.OUTCOMES:
            with self.subTest(outcome=outcome):
                document = update_document(outcome, rc, reason, replaced=['lib/a.so'])
                result, calls = self.run_module(
                    'corvane_update', UPDATE_ARGS,
                    {'commands': COMMANDS, 'rc': rc, 'stdout': json.dumps(document) + '\n',
                     'stderr': 'corvane: apply: 1 entry\n' + (reason + '\n' if reason else '')})
                self.assertEqual(calls, [UPDATE_COMMAND])
                self.assertEqual(result.get('failed', False), failed)
                self.assertEqual(result['changed'], changed)
                self.assertEqual(result['outcome'], outcome)
                self.assertEqual(result['rc'], rc)
                self.assertEqual(result['update'], document)
                self.assertEqual(result['reason'], reason)
                if failed:
                    self.assertEqual(result['msg'], reason)
                if reason and not failed:
                    self.assertEqual(result['warnings'], [reason])
                self.assertNotIn('diff', result)

    def test_no_commit_is_passed_on(self):
        result, calls = self.run_module(
            'corvane_update', dict(UPDATE_ARGS, commit=False),
            {'commands': COMMANDS, 'stdout': json.dumps(update_document('not committed', 0))})
        self.assertEqual(calls, [UPDATE_COMMAND[:6] + ['--no-commit'] + UPDATE_COMMAND[6:]])
        self.assertEqual(result['outcome'], 'not committed')

    def test_check_mode_runs_a_dry_run_and_shows_its_diff(self):
        document = update_document('dry run', 0, replaced=['lib/b.so', 'bin/tool.sh'],
                                   added=['lib/new.so'], created=['var/cache'])
        result, calls = self.run_module(
            'corvane_update', UPDATE_ARGS,
            {'commands': COMMANDS, 'stdout': json.dumps(document)}, check_mode=True, diff=True)
        self.assertEqual(calls, [UPDATE_COMMAND[:6] + ['--dry-run'] + UPDATE_COMMAND[6:]])
        self.assertNotIn('failed', result)
        self.assertTrue(result['changed'])
        self.assertEqual(result['outcome'], 'dry run')
        self.assertEqual(result['diff'], {
            'before_header': '/opt/tool', 'after_header': '/opt/tool',
            'before': 'bin/tool.sh\nlib/b.so\n',
            'after': 'bin/tool.sh (replaced)\nlib/b.so (replaced)\nlib/new.so (added)\n'
                     'var/cache/ (created)\n'})

    def test_a_dry_run_with_nothing_to_do_is_not_a_change(self):
        result, dummy = self.run_module(
            'corvane_update', UPDATE_ARGS,
            {'commands': COMMANDS, 'stdout': json.dumps(update_document('dry run', 0))},
            check_mode=True, diff=True)
        self.assertFalse(result['changed'])
        self.assertEqual(result['diff']['before'], '')
        self.assertEqual(result['diff']['after'], '')

    def test_a_document_after_other_output_is_found(self):
        document = update_document('not committed', 0)
        result, dummy = self.run_module(
            'corvane_update', UPDATE_ARGS,
            {'commands': COMMANDS, 'stdout': '/opt/tool/a.so.BAK\n' + json.dumps(document, indent=2)})
        self.assertEqual(result['update'], document)

    def test_no_document_fails_with_the_last_line_of_standard_error(self):
        for stderr, msg in [
                ("corvane: apply: out of memory\ncorvane: the library's log: /root/corvane.log\n",
                 'corvane: apply: out of memory'),
                ('', 'corvane exited with status 3: the installed tree is not whole: an '
                     'unfinished update needs corvane recover')]:
            with self.subTest(stderr=stderr):
                result, dummy = self.run_module(
                    'corvane_update', UPDATE_ARGS,
                    {'commands': COMMANDS, 'rc': 3, 'stdout': 'not json', 'stderr': stderr})
                self.assertTrue(result['failed'])
                self.assertFalse(result['changed'])
                self.assertEqual(result['msg'], msg)
                self.assertEqual(result['rc'], 3)

    def test_a_corvane_without_json_runs_the_plain_update(self):
        commands = COMMANDS_OLD
        plain = [arg for arg in UPDATE_COMMAND if arg != '--json']
        line = ('corvane: update failed and rolled back; the installed tree is as it was; '
                "the packages' files are in /var/tmp/st")
        result, calls = self.run_module(
            'corvane_update', UPDATE_ARGS,
            {'commands': commands, 'rc': 1,
             'stderr': line + "\ncorvane: the library's log: /root/corvane.log\n"})
        self.assertEqual(calls, [plain])
        self.assertTrue(result['failed'])
        self.assertEqual(result['msg'], line)
        self.assertIsNone(result['outcome'])

        result, calls = self.run_module('corvane_update', UPDATE_ARGS,
                                        {'commands': commands, 'rc': 0})
        self.assertEqual(calls, [plain])
        self.assertEqual((result.get('failed', False), result['changed'], result['outcome']),
                         (False, True, 'committed'))

        result, calls = self.run_module('corvane_update', UPDATE_ARGS, {'commands': commands},
                                        check_mode=True)
        self.assertEqual(calls, [])
        self.assertTrue(result['failed'])
        self.assertEqual(result['msg'], 'corvane on this host has no --dry-run: check mode '
                                        'cannot tell what the update would do')

    def test_the_check_is_passed_on_and_a_failed_check_fails_the_task(self):
        args = dict(UPDATE_ARGS, check='make -C /opt/tool test', check_timeout=60)
        command = UPDATE_COMMAND[:6] + ['--check', 'make -C /opt/tool test',
                                        '--check-timeout', '60'] + UPDATE_COMMAND[6:]
        reason = ("check: 'make -C /opt/tool test' exited with 2: the update is rolled back")
        for outcome, rc, why, failed in [('committed', 0, None, False),
                                         ('rolled back', 1, reason, True)]:
            with self.subTest(outcome=outcome):
                document = dict(update_document(outcome, rc, why, replaced=['lib/a.so']),
                                check={'command': 'make -C /opt/tool test', 'timeout': 60,
                                       'result': 'passed' if rc == 0 else 'failed',
                                       'exit_status': 0 if rc == 0 else 2, 'signal': None,
                                       'seconds': 1.5})
                result, calls = self.run_module(
                    'corvane_update', args,
                    {'commands': COMMANDS_CHECK, 'rc': rc, 'stdout': json.dumps(document),
                     'stderr': 'corvane: ' + why + '\n' if why else ''})
                self.assertEqual(calls, [command])
                self.assertEqual(result.get('failed', False), failed)
                self.assertEqual(result['changed'], not failed)
                self.assertEqual(result['update']['check'], document['check'])
                if failed:
                    self.assertEqual(result['msg'], reason)

    def test_a_check_that_this_corvane_cannot_run_fails_before_the_update(self):
        result, calls = self.run_module('corvane_update', dict(UPDATE_ARGS, check='true'),
                                        {'commands': COMMANDS})
        self.assertEqual(calls, [])
        self.assertTrue(result['failed'])
        self.assertEqual(result['msg'], 'corvane on this host has no --check: the update '
                                        'cannot be checked before its commit')
        result, calls = self.run_module('corvane_update',
                                        dict(UPDATE_ARGS, check='true', check_timeout=0),
                                        {'commands': COMMANDS_CHECK})
        self.assertEqual(calls, [])
        self.assertEqual(result['msg'], 'check_timeout must be at least 1 second')

    def test_removed_entries_are_a_change_and_are_before_only_in_the_diff(self):
        document = dict(update_document('dry run', 0, replaced=['lib/b.so']),
                        removed=['lib/old.so', 'share/doc/old/'])
        result, dummy = self.run_module(
            'corvane_update', UPDATE_ARGS,
            {'commands': COMMANDS, 'stdout': json.dumps(document)}, check_mode=True, diff=True)
        self.assertTrue(result['changed'])
        self.assertEqual(result['diff']['before'], 'lib/b.so\nlib/old.so\nshare/doc/old/\n')
        self.assertEqual(result['diff']['after'], 'lib/b.so (replaced)\n')
        only_removed = dict(update_document('dry run', 0), removed=['lib/old.so'])
        result, dummy = self.run_module(
            'corvane_update', UPDATE_ARGS,
            {'commands': COMMANDS, 'stdout': json.dumps(only_removed)}, check_mode=True)
        self.assertTrue(result['changed'])

    def test_arguments_are_checked_before_corvane_runs(self):
        for args, msg in [
                ({'installed': '/opt/tool', 'packages': ['/srv/p1']},
                 'state is updated but all of the following are missing: staging'),
                ({'installed': '/opt/tool', 'staging': '/var/tmp/st', 'packages': []},
                 'packages must name at least one package directory')]:
            with self.subTest(args=args):
                result, calls = self.run_module('corvane_update', args, {'commands': COMMANDS})
                self.assertEqual(calls, [])
                self.assertTrue(result['failed'])
                self.assertEqual(result['msg'], msg)


def recover_document(action, tree, exit_status, reason=None):
    return {'installed': '/opt/tool', 'action': action, 'tree': tree,
            'packages_returned': 'staging' if action == 'rolled back' else None,
            'exit_status': exit_status, 'reason': reason}


def status_document(unfinished):
    return {'installed': '/opt/tool', 'unfinished': unfinished,
            'step': 'apply' if unfinished else None,
            'staging': '/var/tmp/st' if unfinished else None, 'replaced': 2 if unfinished else 0,
            'created': 1 if unfinished else 0, 'directories': 0,
            'exit_status': 3 if unfinished else 0}


class RecoverTest(ModuleCase):
    ARGS = {'installed': '/opt/tool', 'state': 'recovered'}

    def test_each_action(self):
        # action, tree, exit status, reason: failed, changed
        for action, tree, rc, reason, failed, changed in [
                ('nothing', 'old', 0, None, False, False),
                ('rolled back', 'old', 0, None, False, True),
                ('committed', 'new', 0, None, False, True),
                ('rolled back', 'not whole', 3,
                 'corvane: recover: /opt/tool/a.so: Permission denied (13)', True, True)]:
            with self.subTest(action=action, rc=rc):
                document = recover_document(action, tree, rc, reason)
                result, calls = self.run_module(
                    'corvane_update', self.ARGS,
                    {'commands': COMMANDS, 'rc': rc, 'stdout': json.dumps(document)})
                self.assertEqual(calls, [['recover', '--json', '--installed', '/opt/tool']])
                self.assertEqual(result.get('failed', False), failed)
                self.assertEqual(result['changed'], changed)
                self.assertEqual(result['outcome'], action)
                self.assertEqual(result['recover'], document)
                if failed:
                    self.assertEqual(result['msg'], reason)

    def test_check_mode_only_asks_the_status(self):
        for unfinished, rc, outcome in [(True, 3, 'would recover'), (False, 0, 'nothing')]:
            with self.subTest(unfinished=unfinished):
                result, calls = self.run_module(
                    'corvane_update', self.ARGS,
                    {'commands': COMMANDS, 'rc': rc, 'stdout': json.dumps(status_document(unfinished))},
                    check_mode=True)
                self.assertEqual(calls, [['status', '--json', '--installed', '/opt/tool']])
                self.assertNotIn('failed', result)
                self.assertEqual(result['changed'], unfinished)
                self.assertEqual(result['outcome'], outcome)
                self.assertEqual(result['status'], status_document(unfinished))


class FactsTest(ModuleCase):
    def test_the_status_is_a_fact_and_unfinished_is_no_failure(self):
        for unfinished, rc in [(False, 0), (True, 3)]:
            for check_mode in (False, True):
                with self.subTest(unfinished=unfinished, check_mode=check_mode):
                    result, calls = self.run_module(
                        'corvane_facts', {'installed': '/opt/tool'},
                        {'commands': COMMANDS, 'rc': rc,
                         'stdout': json.dumps(status_document(unfinished))},
                        check_mode=check_mode)
                    self.assertEqual(calls, [['status', '--json', '--installed', '/opt/tool']])
                    self.assertNotIn('failed', result)
                    self.assertFalse(result['changed'])
                    self.assertEqual(result['ansible_facts'],
                                     {'corvane_status': status_document(unfinished)})

    def test_a_failed_status_fails(self):
        result, dummy = self.run_module(
            'corvane_facts', {'installed': '/opt/tool'},
            {'commands': COMMANDS, 'rc': 2, 'stderr': 'corvane: status: --installed /opt/tool: not an '
                                                'existing directory\n'})
        self.assertTrue(result['failed'])
        self.assertEqual(result['msg'],
                         'corvane: status: --installed /opt/tool: not an existing directory')

    def test_a_corvane_without_status_gives_unfinished_not_known(self):
        commands = COMMANDS_OLD
        result, dummy = self.run_module('corvane_facts', {'installed': '/opt/tool'},
                                        {'commands': commands, 'rc': 2,
                                         'stderr': "corvane: unknown command 'status'\n"})
        self.assertNotIn('failed', result)
        self.assertEqual(result['ansible_facts'],
                         {'corvane_status': {'installed': '/opt/tool', 'unfinished': None}})
        self.assertEqual(result['warnings'], ['corvane on this host has no status command: '
                                              'whether an update is unfinished is not known'])


if __name__ == '__main__':
    unittest.main()
