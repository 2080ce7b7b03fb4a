# -*- coding: utf-8 -*-
"""The options that every module of corvane.update takes."""

from __future__ import (absolute_import, division, print_function)
__metaclass__ = type


class ModuleDocFragment(object):

    DOCUMENTATION = r'''
options:
  installed:
    description:
      - The installed tree, an existing directory on the managed host.
    type: path
    required: true
  executable:
    description:
      - The corvane command on the managed host. By default C(corvane) on the C(PATH).
    type: path
'''
