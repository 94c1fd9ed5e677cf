# Shared by tests/package/run and tests/package/update: one release-preset build folder, set up
# alike by both, so the second test only relinks (another version or update key), and the
# small helpers of both. Sourced from the repository's root.

package_build=${VL_PACKAGE_BUILD:-build/package-test}
# The loopback release server of the self-update test, inside its network namespace.
update_server=https://127.0.0.1:8443/

# Configures the package build: the debug build's test CA joins the compiled-in roots, so a
# program built here can reach the loopback release server.
configure_package_build() {  # debug build folder, then more cmake arguments
    local debug=$1; shift
    [ -f "$debug/test-pki/ca.pem" ] || { echo "no test CA in $debug/test-pki"; return 1; }
    mkdir -p "$package_build"
    local dir; dir=$(cd "$package_build" && pwd)
    cat /etc/ssl/certs/ca-certificates.crt "$debug/test-pki/ca.pem" > "$package_build/roots.pem.new"
    cmp -s "$package_build/roots.pem.new" "$package_build/roots.pem" ||
        mv "$package_build/roots.pem.new" "$package_build/roots.pem"
    rm -f "$package_build/roots.pem.new"
    cmake --preset release -B "$package_build" -DVL_BUILD_TESTS=OFF -DVL_BUILD_BENCH=OFF \
        -DVL_SYSTEM_ROOTS_PEM="$dir/roots.pem" \
        -DRELEASE_URL_PREFIX="$update_server" -DUPDATE_MANIFEST_URL="${update_server}update.json" \
        -DFIRMWARE_MANIFEST_URL="${update_server}firmware-update.json" "$@" > /dev/null
}

cache_setting() {  # name: its value in the package build's cache
    sed -n "s/^$1:[A-Z]*=//p" "$package_build/CMakeCache.txt"
}

wait_for() {  # seconds, then a command that must succeed
    local limit=$1; shift
    for _ in $(seq $((limit * 10))); do
        if "$@" > /dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    return 1
}

installed_version() {
    dpkg-query -W -f '${Status} ${Version}\n' velmorandi-link 2> /dev/null |
        sed -n 's/^install ok installed //p'
}
