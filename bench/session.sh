# Sourced by the comparison scripts: a private X server with a tray host, the simulated Kelvo on
# 192.168.8.1 and a copy of the program with a quiet stand-in for the USB/IP tool, all inside
# the caller's private network namespace. The caller sets `build` and has run enter_private_net.

enter_private_net() {  # re-runs the calling script in a network namespace of its own
    if [ -z "${VL_PRIVATE_NET:-}" ]; then VL_PRIVATE_NET=1 exec unshare -n -- "$@"; fi
    ip link set lo up
    ip addr add 192.168.8.1/32 dev lo
    work=$(mktemp -d /tmp/vl-bench-XXXXXX)
    pids=()
    trap cleanup EXIT
}

cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
    wait 2> /dev/null || true
    rm -rf "$work"
}

die() { echo "$(basename "$0"): $*" >&2; exit 1; }

wait_for() {  # seconds, then a command that must succeed; polls every 20 ms
    local end=$(($(date +%s%N) + $1 * 1000000000)); shift
    while [ "$(date +%s%N)" -lt "$end" ]; do
        if "$@" > /dev/null 2>&1; then return 0; fi
        sleep 0.02
    done
    return 1
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

start_x() {
    exec 4> "$work/display"
    Xvfb -displayfd 4 -screen 0 800x600x24 -nolisten tcp > /dev/null 2>&1 &
    pids+=($!)
    wait_for 30 test -s "$work/display" || die "Xvfb did not start"
    # mktemp made $work 0700: a runtime folder of its own, away from any running instance.
    export DISPLAY=":$(cat "$work/display")" NO_AT_BRIDGE=1 HOME=$work XDG_RUNTIME_DIR=$work
    eval "$(dbus-launch --sh-syntax)"
    pids+=("$DBUS_SESSION_BUS_PID")
    trayer --edge top --align right --widthtype pixel --width 60 --height 28 > /dev/null 2>&1 &
    pids+=($!)
    wait_for 30 xdotool search --class trayer || die "the tray host did not start"
}

start_sim() {
    # KELVO_ARGS: more of the simulator's options, split at blanks (--devices FILE, ...).
    # shellcheck disable=SC2086
    "$build/kelvo-sim" --button-period-ms 0 ${KELVO_ARGS:-} > "$work/sim.log" 2>&1 &
    sim=$!
    pids+=($sim)
    wait_for 10 grep -q '^ready' "$work/sim.log" || die "the simulator did not start"
}

# The program takes resources/ from beside itself: this copy's tool answers at once.
install_app() {
    mkdir -p "$work/app/resources"
    cp "$build/velmorandi-link" "$work/app/"
    cat > "$work/app/resources/usbip" << 'TOOL'
#!/bin/sh
case "$1" in
  version) echo "usbip (bench) 1.0" ;;
  port) echo "Imported USB devices"; echo "====================" ;;
esac
TOOL
    chmod +x "$work/app/resources/usbip"
}

# A fresh profile for each start, so no run sees another's local storage. Malloc=1 as the
# program's launchers start it: WebKit's allocator makes its choice before main runs.
run_app() {
    local profile="$work/profile-$1"
    rm -rf "$profile"
    XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config" \
        XDG_CACHE_HOME="$profile/cache" VELMORANDI_LOG=debug VELMORANDI_LOG_STYLE=never Malloc=1 \
        "$work/app/velmorandi-link" 2> "$work/app-$1.log" &
    app=$!
    pids+=($app)
}

# A mapped top-level window of that title; the tray icon, which bears the same title, is smaller.
visible() {
    local w
    for w in $(xdotool search --onlyvisible --name "^$1\$" 2> /dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        if [ "$WIDTH" -gt 100 ]; then echo "$w"; return 0; fi
    done
    return 1
}
app_visible() { visible 'Velmorandi Link'; }
app_hidden() { ! app_visible; }
tray_click() { xdotool mousemove 786 14 click 1; }

# The bare windows, which report each map and unmap on their standard output. Each comparison
# runs the bare window as GTK and WebKit set it up ("bare") and, where it says so, with the
# program's own process, allocator and web-view settings ("tuned", --program-settings).
run_bare() {  # name, then the window's arguments; the pid lands in the variable of that name
    local name=$1 launch=()
    shift
    # The program's settings include the allocator its launchers choose.
    [[ " $* " != *" --program-settings "* ]] || launch=(env Malloc=1)
    "${launch[@]}" "$build/pss-bare-webview" "$@" > "$work/$name.out" 2> /dev/null &
    printf -v "$name" %s $!
    pids+=($!)
}
bare_state() { [ "$(tail -n 1 "$work/$1.out" 2> /dev/null)" = "$2" ]; }
bare_mapped_then_hidden() { grep -q mapped "$work/$1.out" && bare_state "$1" unmapped; }

# The process and all its descendants.
process_tree() {
    local all=("$1") i=0
    while [ $i -lt ${#all[@]} ]; do
        for c in $(cat /proc/"${all[$i]}"/task/*/children 2> /dev/null); do all+=("$c"); done
        i=$((i + 1))
    done
    echo "${all[@]}"
}

# "command tid switches thread-name" of each thread of a process tree, switches being its
# voluntary context switches: each is one sleep, so their rise counts the times the thread woke.
switches() {
    local p comm
    for p in $(process_tree "$1"); do
        read -r comm < /proc/"$p"/comm 2> /dev/null || continue
        awk -v comm="$comm" '/^Name:/ {name = $2}
            /^voluntary_ctxt_switches/ {split(FILENAME, f, "/"); print comm, f[5], $2, name}' \
            /proc/"$p"/task/*/status 2> /dev/null || true
    done
}
