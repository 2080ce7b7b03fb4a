#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

DOCUMENTATION = r'''
---
module: corvane_update
short_description: Update an installed tree with Corvane, or recover an unfinished update
description:
  - With I(state=updated), runs C(corvane update --json) on the managed host. The update
    packages are prepared into the staging directory, copied into the installed tree with a
    backup of every file they replace, then committed; a copy that fails is rolled back, so
    the installed tree is as it was.
  - In check mode, runs C(corvane update --dry-run), which touches nothing, and reports what
    would be replaced, added, created and removed.
  - With I(state=recovered), runs C(corvane recover --json). An unfinished update of the
    installed tree (after a crash or a kill) is finished the safe way, committed when its
    commit had begun, rolled back otherwise. In check mode it only asks C(corvane status).
  - A failure carries the one-line reason that corvane printed on the host.
version_added: 1.0.0
author:
  - Corvane developers (@corvane)
extends_documentation_fragment:
  - corvane.update.corvane
options:
  staging:
    description:
      - The staging directory, missing or empty (C(corvane update) creates it). Its
        reference file is C(STAGING.ref), beside it.
      - Required with I(state=updated).
    type: path
  packages:
    description:
      - The update package directories on the managed host, in order; a later package wins
        for a file that two share.
      - The packages are consumed, their files moved into the staging directory; after a
        failure they wait there.
      - Required with I(state=updated).
    type: list
    elements: path
  state:
    description:
      - C(updated) runs the update, C(recovered) finishes an unfinished one.
    type: str
    choices: [updated, recovered]
    default: updated
  commit:
    description:
      - C(false) stops after a successful copy and keeps the backups and the staging
        directory (C(corvane update --no-commit)); C(corvane commit) or C(corvane rollback)
        finishes such an update later.
    type: bool
    default: true
  check:
    description:
      - A command that proves the new version before the commit (C(corvane update --check)).
        After the copy and the removals it runs on the managed host through C(/bin/sh -c), as
        given, in the installed tree; exit status 0 commits, anything else rolls the update
        back and fails the task, which stops the rollout's batch.
      - Not run in check mode.
    type: str
  check_timeout:
    description:
      - The seconds the I(check) may take (C(--check-timeout)); its whole process group is
        killed after them and the update rolled back.
    type: int
    default: 300
notes:
  - Supports C(check_mode) (C(--dry-run)) and C(diff_mode) (the files replaced and added, the
    directories created, and the entries removed, each on a line of its own; a removed entry
    is on the before side only).
  - An update that is installed but whose clean-up did not complete (exit status 4) is not a
    failure; it returns a warning naming what is left.
  - With a corvane whose C(update) has no C(--json) the module runs the plain update and
    reports its exit status and last line; check mode then fails, as nothing can be told
    without C(--dry-run).
seealso:
  - module: corvane.update.corvane_facts
'''

EXAMPLES = r'''
- name: Update /opt/tool with two packages copied to the host
  corvane.update.corvane_update:
    installed: /opt/tool
    staging: /var/tmp/corvane/staging
    packages:
      - /var/tmp/corvane/packages/1.1
      - /var/tmp/corvane/packages/1.2
  register: update

- name: Show what the update replaced
  ansible.builtin.debug:
    var: update.update.replaced

- name: Update, and commit only once the new version passes its self-test
  corvane.update.corvane_update:
    installed: /opt/tool
    staging: /var/tmp/corvane/staging
    packages:
      - /var/tmp/corvane/packages/1.3
    check: bin/tool --self-test
    check_timeout: 60

- name: Finish an update left unfinished by a crash
  corvane.update.corvane_update:
    installed: /opt/tool
    state: recovered
'''

RETURN = r'''
outcome:
  description:
    - What became of the update, or with I(state=recovered) what the recovery did.
    - For an update C(committed), C(not committed), C(rolled back), C(refused), C(unfinished),
      C(clean-up incomplete), C(interrupted) or C(dry run); for a recovery C(nothing),
      C(committed) or C(rolled back).
  returned: always
  type: str
  sample: committed
rc:
  description: The exit status of corvane.
  returned: always
  type: int
  sample: 0
update:
  description:
    - The document that C(corvane update --json) printed; its keys are C(outcome),
      C(exit_status), C(reason), C(installed), C(staging), C(packages), C(steps),
      C(replaced), C(added), C(created), C(removed), C(backups_kept), C(warnings), C(space),
      C(check) and C(log).
  returned: with I(state=updated), when corvane printed a document
  type: dict
  sample:
    outcome: committed
    exit_status: 0
    reason: null
    installed: /opt/tool
    staging: /var/tmp/corvane/staging
    packages: [/var/tmp/corvane/packages/1.1]
    steps:
      - {name: prepare, package: /var/tmp/corvane/packages/1.1, entries: 3, seconds: 0.002, result: done}
      - {name: apply, entries: 3, seconds: 0.001, result: done}
      - {name: commit, entries: 1, seconds: 0.001, result: done}
    replaced: [bin/tool.sh]
    added: [lib/new.so]
    created: [lib]
    removed: [lib/old.so]
    backups_kept: []
    warnings: []
    space: []
    check: null
    log: /root/corvane.log
recover:
  description:
    - The document that C(corvane recover --json) printed; its keys are C(installed),
      C(action), C(tree), C(packages_returned), C(exit_status) and C(reason).
  returned: with I(state=recovered), when corvane printed a document
  type: dict
  sample:
    installed: /opt/tool
    action: rolled back
    tree: old
    packages_returned: staging
    exit_status: 0
    reason: null
status:
  description: The document of C(corvane status --json), in check mode with I(state=recovered).
  returned: in check mode with I(state=recovered)
  type: dict
  sample:
    installed: /opt/tool
    unfinished: true
    step: apply
    staging: /var/tmp/corvane/staging
    replaced: 12
    created: 3
    directories: 1
    exit_status: 3
reason:
  description: The one-line reason that corvane printed on standard error; null on success.
  returned: always
  type: str
  sample: "corvane: apply: /opt/tool/bin/tool.sh: Operation not permitted (1)"
stderr_lines:
  description: What corvane printed on standard error, line by line (its progress).
  returned: always
  type: list
  elements: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.corvane.update.plugins.module_utils.corvane import (
    COMMON_ARGUMENT_SPEC,
    EXIT_CLEANUP_INCOMPLETE,
    EXIT_DONE,
    EXIT_NOT_WHOLE,
    has_option,
    one_line_reason,
    run_corvane,
    run_json,
)

# Outcomes after which the installed tree holds (some of) the new files.
CHANGED_OUTCOMES = ('committed', 'not committed', 'clean-up incomplete', 'unfinished')


def tree_diff(installed, document):
    """Ansible's diff of an update: a line per entry before and after; a removed entry is
    before only."""
    replaced = sorted(document.get('replaced') or [])
    added = sorted(document.get('added') or [])
    created = sorted(document.get('created') or [])
    removed = document.get('removed') or []
    before = sorted(['%s' % entry for entry in replaced] + ['%s' % entry for entry in removed])
    after = (['%s (replaced)' % entry for entry in replaced] +
             ['%s (added)' % entry for entry in added] +
             ['%s/ (created)' % entry.rstrip('/') for entry in created])
    return dict(before_header=installed, after_header=installed,
                before=''.join(line + '\n' for line in before),
                after=''.join(line + '\n' for line in sorted(after)))


def finish(module, result, rc, document, stderr, failed):
    result['rc'] = rc
    result['stderr_lines'] = (stderr or '').splitlines()
    reason = None
    if document is not None:
        reason = document.get('reason')
    if rc != EXIT_DONE and not reason:
        reason = one_line_reason(rc, stderr)
    result['reason'] = reason
    if failed:
        module.fail_json(msg=reason, **result)
    if reason:
        module.warn(reason)
    module.exit_json(**result)


def update_without_json(module, command):
    """An older corvane: the exit status and the last line are all it tells."""
    result = dict(changed=False, outcome=None)
    if module.check_mode:
        module.fail_json(msg='corvane on this host has no --dry-run: check mode cannot tell '
                             'what the update would do', rc=None, reason=None, stderr_lines=[],
                         **result)
    rc, dummy, stderr = run_corvane(module, command)
    if rc == EXIT_DONE:
        result['outcome'] = 'committed' if module.params['commit'] else 'not committed'
        result['changed'] = True
    finish(module, result, rc, None, stderr, rc != EXIT_DONE)


def update(module):
    params = module.params
    command = ['update', '--installed', params['installed'], '--staging', params['staging']]
    if not params['commit']:
        command.append('--no-commit')
    if module.check_mode:
        command.append('--dry-run')
    if params['check']:
        if not has_option(module, 'update', '--check=true'):
            module.fail_json(msg='corvane on this host has no --check: the update cannot be '
                                 'checked before its commit', rc=None, reason=None,
                             stderr_lines=[], changed=False, outcome=None)
        command.extend(['--check', params['check'],
                        '--check-timeout', str(params['check_timeout'])])
    command.append('--')
    command.extend(params['packages'])

    if not has_option(module, 'update', '--json'):
        update_without_json(module, command)

    rc, document, dummy, stderr = run_json(module, command)
    result = dict(changed=False, outcome=None)
    if document is None:
        finish(module, result, rc, None, stderr, True)
    result['update'] = document
    outcome = document.get('outcome')
    result['outcome'] = outcome
    if outcome == 'dry run':
        result['changed'] = bool(document.get('replaced') or document.get('added') or
                                 document.get('created') or document.get('removed'))
    else:
        result['changed'] = outcome in CHANGED_OUTCOMES
    if module._diff and (result['changed'] or outcome == 'dry run'):
        result['diff'] = tree_diff(params['installed'], document)
    finish(module, result, rc, document, stderr,
           rc not in (EXIT_DONE, EXIT_CLEANUP_INCOMPLETE))


def recover(module):
    installed = module.params['installed']
    result = dict(changed=False, outcome=None)
    if module.check_mode:
        rc, document, dummy, stderr = run_json(module, ['status', '--installed', installed])
        if document is None or rc not in (EXIT_DONE, EXIT_NOT_WHOLE):
            finish(module, result, rc, document, stderr, True)
        result['status'] = document
        result['changed'] = bool(document.get('unfinished'))
        result['outcome'] = 'would recover' if result['changed'] else 'nothing'
        module.exit_json(rc=rc, reason=None, stderr_lines=(stderr or '').splitlines(), **result)

    rc, document, dummy, stderr = run_json(module, ['recover', '--installed', installed])
    if document is None:
        finish(module, result, rc, None, stderr, True)
    result['recover'] = document
    result['outcome'] = document.get('action')
    result['changed'] = document.get('action') not in (None, 'nothing')
    finish(module, result, rc, document, stderr, rc != EXIT_DONE)


def main():
    argument_spec = dict(COMMON_ARGUMENT_SPEC)
    argument_spec.update(
        staging=dict(type='path'),
        packages=dict(type='list', elements='path'),
        state=dict(type='str', choices=['updated', 'recovered'], default='updated'),
        commit=dict(type='bool', default=True),
        check=dict(type='str'),
        check_timeout=dict(type='int', default=300),
    )
    module = AnsibleModule(
        argument_spec=argument_spec,
        required_if=[('state', 'updated', ('staging', 'packages'))],
        supports_check_mode=True,
    )
    if module.params['state'] == 'updated':
        if not module.params['packages']:
            module.fail_json(msg='packages must name at least one package directory')
        if module.params['check_timeout'] < 1:
            module.fail_json(msg='check_timeout must be at least 1 second')
        update(module)
    else:
        recover(module)


if __name__ == '__main__':
    main()
