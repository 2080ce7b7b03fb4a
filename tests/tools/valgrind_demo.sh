#!/usr/bin/env bash
# Runs the demo of an installed corvane under memcheck, in a fresh directory.
# Usage: valgrind_demo.sh VALGRIND SUPPRESSIONS CORVANE WORK_DIR
set -euo pipefail
valgrind=$1 suppressions=$2 corvane=$3 work=$4

rm -rf "$work"
mkdir -p "$work/home"
export HOME=$work/home
# corvane executes itself once to set its environment: memcheck follows it.
exec "$valgrind" -q --trace-children=yes --error-exitcode=99 --leak-check=full \
     --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
     --suppressions="$suppressions" "$corvane" demo "$work/demo"
