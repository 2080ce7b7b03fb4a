#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type

DOCUMENTATION = r'''
---
module: corvane_facts
short_description: Whether an update of an installed tree is unfinished, as a fact
description:
  - Runs C(corvane status --json) on the managed host and sets the fact C(corvane_status) to
    its document, which tells whether an update of the installed tree is unfinished (after a
    crash or a kill), at which step, and how many files it replaced and created.
  - An unfinished update is a fact, not a failure; finish it with
    M(corvane.update.corvane_update) and I(state=recovered).
  - Changes nothing, so it runs the same in check mode.
  - With a corvane that has no C(status) command, the fact holds C(installed) and
    C(unfinished) null (not known), with a warning.
version_added: 1.0.0
author:
  - Corvane developers (@corvane)
extends_documentation_fragment:
  - corvane.update.corvane
notes:
  - Supports C(check_mode).
seealso:
  - module: corvane.update.corvane_update
'''

EXAMPLES = r'''
- name: Read whether an update of /opt/tool is unfinished
  corvane.update.corvane_facts:
    installed: /opt/tool

- name: Recover it
  corvane.update.corvane_update:
    installed: /opt/tool
    state: recovered
  when: ansible_facts.corvane_status.unfinished
'''

RETURN = r'''
ansible_facts:
  description: The facts set.
  returned: always
  type: dict
  contains:
    corvane_status:
      description:
        - The document of C(corvane status --json).
      returned: always
      type: dict
      sample:
        installed: /opt/tool
        unfinished: false
        step: null
        staging: null
        replaced: 0
        created: 0
        directories: 0
        exit_status: 0
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.corvane.update.plugins.module_utils.corvane import (
    COMMON_ARGUMENT_SPEC,
    EXIT_DONE,
    EXIT_NOT_WHOLE,
    has_command,
    one_line_reason,
    run_json,
)


def main():
    module = AnsibleModule(argument_spec=dict(COMMON_ARGUMENT_SPEC), supports_check_mode=True)
    rc, document, dummy, stderr = run_json(
        module, ['status', '--installed', module.params['installed']])
    if document is None and not has_command(module, 'status'):
        module.warn('corvane on this host has no status command: whether an update is '
                    'unfinished is not known')
        module.exit_json(changed=False, ansible_facts=dict(corvane_status=dict(
            installed=module.params['installed'], unfinished=None)))
    if document is None or rc not in (EXIT_DONE, EXIT_NOT_WHOLE):
        reason = (document or {}).get('reason') or one_line_reason(rc, stderr)
        module.fail_json(msg=reason, rc=rc, reason=reason)
    module.exit_json(changed=False, ansible_facts=dict(corvane_status=document))


if __name__ == '__main__':
    main()
