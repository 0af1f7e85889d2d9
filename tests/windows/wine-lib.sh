# Shared by the Windows test scripts: where the wine prefixes live, copying one, and starting
# wine so that it holds no test's output open.
# The folder of the prefixes, beside the Windows build (on its disk: copies are hard links).
wine_dir=${NPQ_WINE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build-windows/wine}

# copy_prefix FROM TO: a prefix that wine may change without touching FROM. The programs and
# libraries, which wine only reads, are shared as hard links; everything else is copied.
copy_prefix() {
    local from=$1 to=$2
    cp -a --link "$from" "$to"
    find "$to" -type f ! -iname '*.dll' ! -iname '*.exe' ! -iname '*.sys' ! -iname '*.drv' \
        ! -iname '*.nls' ! -iname '*.ocx' ! -iname '*.acm' ! -iname '*.cpl' ! -iname '*.tlb' \
        ! -iname '*.ax' ! -iname '*.ds' ! -iname '*.com' ! -iname '*.msstyles' \
        -exec sh -c 'for f; do cp -p "$f" "$f.copy" && mv "$f.copy" "$f"; done' sh {} +
}

# wine_environment PREFIX: wine quiet, without a display, without Mono or Gecko, and without
# a proxy from this machine's environment.
wine_environment() {
    export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
    unset DISPLAY WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy \
        ALL_PROXY no_proxy NO_PROXY
}

# Starts the prefix's wineserver and its services with their output nowhere, bounded: a
# program started afterwards does not leave them holding its own output open.
start_wine() {
    timeout 30 wineserver -p </dev/null >/dev/null 2>&1
    timeout -k 5 60 wine cmd /c exit </dev/null >/dev/null 2>&1 || {
        echo "wine did not start within 60 s" >&2
        return 1
    }
}
