# Sourced by the Windows tests: who runs the programs under test, and Wine's environment.
#
# As root, the programs run as the unprivileged user nobody, so that permission bits hold
# (as root, Wine lets CopyFile write onto a read-only file); as another user, as that user.
# wine_setup PREFIX HOME makes a Wine prefix of that user's own (Wine refuses a prefix owned by
# another user), without a display and without the add-on installers, and fills wine_env.
if [ "$(id -u)" = 0 ]; then
    run_uid=65534
    run_gid=$(getent group nogroup | cut -d: -f3)
    run_gid=${run_gid:-65534}
    as_user() { setpriv --reuid="$run_uid" --regid="$run_gid" --clear-groups -- "$@"; }
else
    run_uid=$(id -u)
    run_gid=$(id -g)
    as_user() { "$@"; }
fi

# Every level above DIR must let the user through.
check_reachable() {
    local dir=$1
    while [ "$dir" != / ]; do
        as_user test -x "$dir" || return 1
        dir=$(dirname "$dir")
    done
}

# DIR itself when the user can reach it, else a directory of the same name's hash under /tmp
# (a build tree below a home of mode 700, for instance); prints the directory to use.
reachable_dir() {
    local dir=$1 other
    mkdir -p "$dir" || return 1
    dir=$(cd "$dir" && pwd)
    if check_reachable "$dir"; then
        echo "$dir"
        return 0
    fi
    other=/tmp/corvane-windows-$(echo "$dir" | sha256sum | cut -c1-12)
    mkdir -p "$other" && chmod 755 "$other" || return 1
    check_reachable "$other" || return 1
    echo "$other"
}

wine_env=()
wine_setup() {
    local prefix=$1 home=$2
    mkdir -p "$home" "$prefix" || return 1
    chown "$run_uid:$run_gid" "$home" "$prefix" || return 1
    wine_env=(HOME="$home" WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win32
              WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8 LC_ALL=C.UTF-8 DISPLAY=)
    if [ ! -e "$prefix/system.reg" ]; then
        as_user env "${wine_env[@]}" wineboot -i >"$home/wineboot.log" 2>&1 </dev/null || return 1
    fi
    # A server left running keeps pipes open; each test waits for its end.
    as_user env "${wine_env[@]}" wineserver -w >/dev/null 2>&1 </dev/null
    return 0
}
wine_stop() {
    as_user env "${wine_env[@]}" wineserver -k >/dev/null 2>&1 </dev/null
    return 0
}
