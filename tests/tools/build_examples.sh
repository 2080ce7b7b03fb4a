#!/usr/bin/env bash
# Builds examples/ against an installed prefix, once with find_package(Corvane) and once with
# pkg-config, and runs both programs on a small tree.
# Usage: build_examples.sh PREFIX LIBDIR EXAMPLES_DIR WORK_DIR [FLAGS]
# FLAGS go to the compiler and the linker of both builds (a sanitizer, say).
set -euo pipefail
prefix=$1 libdir=$2 examples=$3 work=$4 flags=${5:-}

rm -rf "$work"
mkdir -p "$work/tree/sub" "$work/home" "$work/make"
printf a > "$work/tree/a.txt"
printf b > "$work/tree/sub/b.txt"
export HOME=$work/home
unset LD_LIBRARY_PATH

cmake -S "$examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }

(cd "$work/make" && PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" \
   make -f "$examples/Makefile" ${flags:+CFLAGS="-O2 -Wall -Wextra $flags" LDFLAGS="$flags"}) \
      >"$work/make.log" 2>&1 || { cat "$work/make.log"; exit 1; }

expected="Corvane 1.0.4.0
reference file name: FILEREF.TXT
rollback: on
log: $HOME/corvane.log
$work/tree.ref: written and checked against $work/tree"
for program in "$work/cmake/corvane-example" "$work/make/corvane-example"; do
  # The program must load the installed library, not one of the build tree.
  loaded=$(ldd "$program" | sed -n 's/^\tlibCorvane\.so\.1 => \(.*\) (0x.*$/\1/p')
  if [ -z "$loaded" ] || [ "$(readlink -f "$loaded")" != "$(readlink -f "$prefix/$libdir/libCorvane.so.1")" ]; then
    echo "$program does not load $prefix/$libdir/libCorvane.so.1:"; ldd "$program"; exit 1
  fi
  output=$("$program" "$work/tree")
  if [ "$output" != "$expected" ]; then
    printf '%s printed:\n%s\nexpected:\n%s\n' "$program" "$output" "$expected"; exit 1
  fi
  if ! printf '\\a.txt\r\n\\sub\\b.txt\r\n' | cmp -s - "$work/tree.ref"; then
    echo "$program wrote a wrong reference file:"; od -c "$work/tree.ref"; exit 1
  fi
  rm "$work/tree.ref"
done
# The example is a host of the sample configuration: its calls are in the log.
grep -q ' INFO  Entering createRefFile$' "$HOME/corvane.log"
echo "examples built with CMake and pkg-config and run against $prefix"
