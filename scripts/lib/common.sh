# Shared by the project's scripts: where things are, and installing what is missing.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${NPQ_BUILD_DIR:-$top/build}

# The Debian packages that building and running need, and those the tests add.
base_packages=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libsimdjson-dev libgtest-dev
    libgmock-dev libbenchmark-dev bubblewrap ca-certificates)
# chromium-l10n: the German screenshots of the store listing.
test_packages=(nginx openssl xvfb xauth python3 python3-pyqt5.qtwebkit clang libclang-rt-dev
    chromium chromium-l10n firefox-esr dpkg-dev file lintian lld llvm libvips-dev)
bench_packages=(nginx openssl curl python3 util-linux chromium libvips-dev libvips-tools)
# What the host loads at run time to fit pictures to the unit (without it they are stored as
# downloaded); the tests and benchmarks above make their pictures with its -dev package.
runtime_recommended_packages=(libvips42)

# How long one try of a step that downloads may take before it is killed, and how often it is
# tried. A download that stalls with its connection open is ended by neither npm nor apt-get;
# the same command usually succeeds a minute later, so a stalled try is killed and made again.
# The bounds are far above what the downloads take on an ordinary line (npm's packages are
# 40 MB, the test packages of Debian some 400 MB).
npm_try_seconds=${NPQ_NPM_TRY_SECONDS:-300}
apt_try_seconds=${NPQ_APT_TRY_SECONDS:-1800}
# apt's own bound on a connection that stays silent, and its own retries of a file.
apt_acquire=(-o Acquire::http::Timeout=60 -o Acquire::https::Timeout=60 -o Acquire::Retries=3)
download_tries=3
# How long a killed step has after SIGTERM before SIGKILL: npm has been seen to ignore TERM.
download_kill_grace=5
# How often a step that is still running says so, so that nobody waits in silence.
download_heartbeat_seconds=30

# Runs COMMAND, a step that downloads, for at most SECONDS a try and up to $download_tries
# times, saying every $download_heartbeat_seconds that it still runs. Answers 0 once a try
# succeeds; otherwise it says which step failed and what to run, and answers 1.
#   bounded_download WHAT SECONDS HINT COMMAND...
bounded_download() {
    local what=$1 seconds=$2 hint=$3 try pid status waited
    shift 3
    for ((try = 1; try <= download_tries; ++try)); do
        echo "$what (try $try of $download_tries, at most ${seconds}s)" >&2
        # timeout signals the command's whole process group, so that no child outlives it.
        timeout --kill-after="$download_kill_grace" "$seconds" "$@" &
        pid=$!
        # The step runs in a process group of its own, which a Ctrl-C or a stopped job never
        # reaches: it is stopped with the script, or it would hold apt's lock for the next run.
        trap 'kill -TERM "$pid" 2>/dev/null; exit 130' INT TERM
        waited=0
        while kill -0 "$pid" 2>/dev/null; do
            sleep 1
            waited=$((waited + 1))
            if [ $((waited % download_heartbeat_seconds)) = 0 ] && kill -0 "$pid" 2>/dev/null; then
                echo "  ... still $what (${waited}s)" >&2
            fi
        done
        status=0
        wait "$pid" || status=$?
        trap - INT TERM
        [ "$status" = 0 ] && return 0
        case "$status" in
        124 | 137) echo "$what: no end after ${seconds}s; killed" >&2 ;;
        *) echo "$what: failed (exit status $status)" >&2 ;;
        esac
    done
    echo "$what failed $download_tries times. Check the network, then run: $hint" >&2
    return 1
}

# Installs the given Debian packages that are missing: with apt-get when run as root,
# otherwise it prints the command to run and stops. Only the downloads are bounded: dpkg,
# which installs them from apt's cache afterwards, is never killed half-way.
need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "These packages are missing. Install them with:" >&2
        echo "  sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    local hint="apt-get update && apt-get install ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    echo "Installing ${missing[*]}" >&2
    bounded_download "Reading Debian's package lists" "$apt_try_seconds" "$hint" \
        apt-get "${apt_acquire[@]}" update -q >&2 || exit 1
    bounded_download "Downloading ${#missing[@]} Debian packages" "$apt_try_seconds" "$hint" \
        apt-get "${apt_acquire[@]}" install -y -q --download-only --no-install-recommends \
        "${missing[@]}" >&2 || exit 1
    apt-get "${apt_acquire[@]}" install -y -q --no-install-recommends "${missing[@]}" >&2
}

# Installs the npm packages locked in FOLDER/package-lock.json into FOLDER/node_modules,
# unless they are there already; stops with the command to run when it cannot.
need_npm_folder() {
    local folder=$1 name
    name=${folder#"$top"/}
    [ "$folder" = "$top" ] && name="the project's top folder"
    cmp -s "$folder/package-lock.json" "$folder/node_modules/.installed-lock.json" && return 0
    # npm's own bound on one request and its own retries; the outer bound catches a
    # download that stalls below them.
    local npm=(npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
        --fetch-timeout=60000 --fetch-retries=2)
    (cd "$folder" &&
        bounded_download "Installing the npm packages of $name" "$npm_try_seconds" \
            "(cd $folder && npm ci --ignore-scripts)" "${npm[@]}" >&2 &&
        cp package-lock.json node_modules/.installed-lock.json) || exit 1
}

# Node.js and npm where the machine has none (a machine may have them from elsewhere than
# Debian), then the locked npm packages of the given folders; by default puppeteer-core at
# the top, for the demo, the tests and the benchmarks, the macOS check's toolchain in
# tests/macos and the add-on site's linter in tests/store, which nothing else needs.
#   need_node_packages [FOLDER...]
need_node_packages() {
    local folder
    if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
        need_packages nodejs npm
    fi
    [ $# -gt 0 ] || set -- "$top" "$top/tests/macos" "$top/tests/store"
    for folder in "$@"; do need_npm_folder "$folder"; done
}

# Configures and builds into $build_dir; extra arguments go to CMake.
build_project() {
    cmake -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$build_dir" --parallel
}
