# Shared by the project's scripts: where things are, and installing what is missing.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${NPQ_BUILD_DIR:-$top/build}

# The Debian packages that building and running need, and those the tests add.
base_packages=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libsimdjson-dev libgtest-dev
    libgmock-dev libbenchmark-dev bubblewrap ca-certificates)
test_packages=(nginx openssl xvfb xauth python3 python3-pyqt5.qtwebkit clang libclang-rt-dev
    chromium firefox-esr dpkg-dev file lintian lld llvm)
bench_packages=(nginx openssl curl python3 util-linux)

# Installs the given Debian packages that are missing: with apt-get when run as root,
# otherwise it prints the command to run and stops.
need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" = 0 ]; then
        echo "Installing ${missing[*]}" >&2
        apt-get update -q >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
            "${missing[@]}" >&2
    else
        echo "These packages are missing. Install them with:" >&2
        echo "  sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
}

# Node.js and npm where the machine has none (a machine may have them from elsewhere than
# Debian), then the locked npm packages of the extension tests.
need_node_packages() {
    if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
        need_packages nodejs npm
    fi
    local tests
    for tests in "$top/tests/extension" "$top/tests/macos"; do
        cmp -s "$tests/package-lock.json" "$tests/node_modules/.installed-lock.json" && continue
        echo "Installing the npm packages of ${tests#"$top"/}" >&2
        (cd "$tests" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2 &&
            cp package-lock.json node_modules/.installed-lock.json)
    done
}

# Configures and builds into $build_dir; extra arguments go to CMake.
build_project() {
    cmake -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$build_dir" --parallel
}
