#!/bin/sh
# Velmorandi Link @VERSION@ installer: the Debian package below the last line of this script.
# It installs the package with apt-get (through pkexec unless run as root), then ends the
# running Velmorandi Link, the one that started this installer (or else the user's own), and
# starts the new one.
set -eu
# Run as root or through pkexec: nothing of the caller's PATH is used.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

deb_name='@DEB@'
deb_sha256='@SHA256@'

# The package is checked and installed from a folder of this user's own in /tmp (root's and
# sticky), whatever TMPDIR says: no other user can change it between the check and the install.
work=$(mktemp -d -p /tmp)
trap 'rm -rf "$work"' EXIT
# apt-get reads the package as its own unprivileged user.
chmod 755 "$work"
deb="$work/$deb_name"
start=$(awk '/^__PACKAGE_BELOW__$/ { print NR + 1; exit }' "$0")
tail -n +"$start" "$0" > "$deb"
chmod 644 "$deb"
if [ "$(sha256sum "$deb" | cut -d ' ' -f 1)" != "$deb_sha256" ]; then
    echo "velmorandi-link installer: the package inside this installer is damaged" >&2
    exit 1
fi

if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive /usr/bin/apt-get install -y -o DPkg::Lock::Timeout=120 \
        "$deb" < /dev/null
elif [ -x /usr/bin/pkexec ]; then
    /usr/bin/pkexec /usr/bin/apt-get install -y -o DPkg::Lock::Timeout=120 "$deb" < /dev/null
else
    echo "velmorandi-link installer: installing needs root: run it as root or install pkexec" >&2
    exit 1
fi

# The instance to end: this installer's parent when it is the program, else the user's own.
is_program() {
    exe=$(readlink "/proc/$1/exe" 2> /dev/null) || return 1
    case "$exe" in
        */velmorandi-link | */velmorandi-link' (deleted)') return 0 ;;
        *) return 1 ;;
    esac
}
instances=""
if is_program "$PPID"; then
    instances=$PPID
else
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        if [ "$pid" != "$$" ] && is_program "$pid" && [ "$(stat -c %u "$dir")" = "$(id -u)" ]; then
            instances="$instances $pid"
        fi
    done
fi
[ -n "$instances" ] || exit 0

for pid in $instances; do kill -TERM "$pid" 2> /dev/null || true; done
for _ in $(seq 100); do
    alive=""
    for pid in $instances; do
        if kill -0 "$pid" 2> /dev/null; then alive="$alive $pid"; fi
    done
    [ -n "$alive" ] || break
    sleep 0.1
done
for pid in $alive; do kill -KILL "$pid" 2> /dev/null || true; done

setsid /usr/bin/velmorandi-link < /dev/null &
exit 0
__PACKAGE_BELOW__
