#!/usr/bin/env bash
# The configuration as cmake --install leaves it: in etc/corvane of the prefix (/etc/corvane
# for the prefix /usr), linked beside the library, never overwritten once edited.
# Usage: install_config.sh BUILD_DIR LIBDIR SOURCE_DIR WORK_DIR
set -euo pipefail
build=$1 libdir=$2 source=$3 work=$4
rm -rf "$work"
mkdir -p "$work/home"
export HOME=$work/home
unset LD_LIBRARY_PATH CORVANE_CONFIG_DIR
fail() { echo "FAIL: $*" >&2; exit 1; }
install_into() { cmake --install "$build" --prefix "$1" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install --prefix $1"; }; }

# The samples as installed for a prefix: Corvane.ini names the journal directory in it.
sample() { # NAME JOURNAL_DIR
  sed "s|@CORVANE_JOURNAL_DIR@|$2|" "$source/config/$1"
}
prefix=$work/prefix
install_into "$prefix"
for name in Corvane.ini LogCorvane_CORVANE.xml; do
  [ "$(readlink "$prefix/$libdir/$name")" = "$(realpath --relative-to="$prefix/$libdir" "$prefix/etc/corvane/$name")" ] ||
    fail "$prefix/$libdir/$name is not a link to ../etc/corvane/$name: $(ls -l "$prefix/$libdir/$name")"
  cmp -s <(sample "$name" "$prefix/var/lib/corvane") "$prefix/etc/corvane/$name" || fail "etc/corvane/$name is not the sample"
  cmp -s <(sample "$name" "$prefix/var/lib/corvane") "$prefix/etc/corvane/$name.sample" || fail "etc/corvane/$name.sample is not the sample"
done
grep -qx "JOURNAL=$prefix/var/lib/corvane" "$prefix/etc/corvane/Corvane.ini" || fail "Corvane.ini does not name the journal"
[ -d "$prefix/var/lib/corvane" ] || fail "no journal directory $prefix/var/lib/corvane"
[ "$("$prefix/bin/corvane" call getRollbackAvailable)" = 1 ] || fail "the library does not read etc/corvane/Corvane.ini"

# An edited file survives a second install; one left as it was takes the new sample.
sed -i 's/^ROLLBACK=TRUE/ROLLBACK=FALSE/' "$prefix/etc/corvane/Corvane.ini"
edited=$(cat "$prefix/etc/corvane/Corvane.ini")
printf '<!-- an older sample -->\n' > "$prefix/etc/corvane/LogCorvane_CORVANE.xml"
cp "$prefix/etc/corvane/LogCorvane_CORVANE.xml" "$prefix/etc/corvane/LogCorvane_CORVANE.xml.sample"
install_into "$prefix"
[ "$(cat "$prefix/etc/corvane/Corvane.ini")" = "$edited" ] || fail "the edited Corvane.ini was overwritten"
grep -q "Kept (edited): $prefix/etc/corvane/Corvane.ini" "$work/install.log" || fail "the install does not say it kept Corvane.ini"
cmp -s <(sample Corvane.ini "$prefix/var/lib/corvane") "$prefix/etc/corvane/Corvane.ini.sample" || fail "Corvane.ini.sample is not the new sample"
cmp -s "$source/config/LogCorvane_CORVANE.xml" "$prefix/etc/corvane/LogCorvane_CORVANE.xml" ||
  fail "the unedited LogCorvane_CORVANE.xml did not take the new sample"
[ "$("$prefix/bin/corvane" call getRollbackAvailable)" = 0 ] || fail "the edited Corvane.ini is not the one read"

# A file of an older install beside the library is the user's: it moves to etc/corvane.
rm "$prefix/etc/corvane/Corvane.ini" "$prefix/$libdir/Corvane.ini"
printf '[CONFIG]\nROLLBACK=FALSE\nEXT=.old\n' > "$prefix/$libdir/Corvane.ini"
install_into "$prefix"
[ "$(cat "$prefix/etc/corvane/Corvane.ini")" = "$(printf '[CONFIG]\nROLLBACK=FALSE\nEXT=.old')" ] ||
  fail "the older Corvane.ini beside the library did not move to etc/corvane"
[ -L "$prefix/$libdir/Corvane.ini" ] || fail "no link beside the library after the move"

# A system install: /etc/corvane, linked by its absolute path.
DESTDIR=$work/root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "DESTDIR install"; }
[ -d "$work/root/var/lib/corvane" ] || fail "no /var/lib/corvane in the system install"
for name in Corvane.ini LogCorvane_CORVANE.xml; do
  cmp -s <(sample "$name" /var/lib/corvane) "$work/root/etc/corvane/$name" || fail "no /etc/corvane/$name in the system install"
  [ "$(readlink "$work/root/usr/$libdir/$name")" = "/etc/corvane/$name" ] ||
    fail "/usr/$libdir/$name does not link /etc/corvane/$name: $(ls -l "$work/root/usr/$libdir/$name")"
done
[ ! -e "$work/root/usr/etc" ] || fail "a system install made /usr/etc"
echo "configuration installed in etc/corvane, linked, kept when edited"
