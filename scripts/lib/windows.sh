# Shared by scripts/build-windows and the Windows part of scripts/test: the packages the
# Windows build needs, simdjson's source from Debian, and the build itself.
windows_build_dir=${NPQ_WINDOWS_BUILD_DIR:-$top/build-windows}

# The cross compiler, wine to run what it makes, wixl and icotool for the installers,
# osslsigncode to sign them, GoogleTest's and simdjson's sources and headers, and what the
# tests under wine use.
windows_packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 msitools wixl
    icoutils osslsigncode googletest libsimdjson-dev cmake ninja-build python3 openssl
    bubblewrap ca-certificates debian-archive-keyring)

# The simdjson the host is built with: the version of Debian's libsimdjson-dev, whose header
# is used, and the digest of its source, whose one source file is built alongside.
simdjson_version=3.0.1-1
simdjson_orig_sha256=156b1bc5eb0561b2bd166b46d191fd3d95a3e709cc63761477d3b7aec2b6e9ed

# Fetches simdjson's source from Debian into $windows_build_dir/simdjson, once: apt-get
# source with a private apt configuration whose deb-src entries are the machine's own
# Debian sources (the system's configuration is not changed), checked against the pin.
fetch_simdjson() {
    local dir=$windows_build_dir/simdjson
    local source=$dir/simdjson-${simdjson_version%-*}/singleheader
    [ -f "$source/simdjson.cpp" ] && [ -f "$dir/include/simdjson.h" ] && return 0
    local installed
    installed=$(dpkg-query -W -f='${Version}' libsimdjson-dev 2>/dev/null || true)
    if [ "$installed" != "$simdjson_version" ]; then
        echo "build-windows: libsimdjson-dev is $installed here, the host is built with" \
            "$simdjson_version (scripts/lib/windows.sh)" >&2
        return 1
    fi
    local apt=$dir/apt
    rm -rf "$apt"
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
    apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
        'Created-By: Packages' 'Origin: Debian' | sort -u |
        while read -r uri release component; do
            echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $release $component"
        done >"$apt/sources.list"
    [ -s "$apt/sources.list" ] || {
        echo "build-windows: this machine's apt has no Debian source to derive deb-src from" >&2
        return 1
    }
    local options=(-q -o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o Debug::NoLocking=1
        -o APT::Sandbox::User=root "${apt_acquire[@]}"
        # The private lists start empty: an update that missed any of them is tried again,
        # where the machine's own update may go on past a source that failed.
        -o APT::Update::Error-Mode=any)
    echo "Fetching simdjson $simdjson_version's source from Debian" >&2
    local hint="scripts/build-windows (it fetches simdjson $simdjson_version's source with apt-get source)"
    bounded_download "Reading Debian's source lists" "$apt_try_seconds" "$hint" \
        apt-get "${options[@]}" update >/dev/null || return 1
    (cd "$dir" && bounded_download "Downloading simdjson's source" "$apt_try_seconds" "$hint" \
        apt-get "${options[@]}" source --download-only "simdjson=$simdjson_version" >/dev/null) ||
        return 1
    local orig=$dir/simdjson_${simdjson_version%-*}.orig.tar.gz
    echo "$simdjson_orig_sha256  $orig" | sha256sum -c --quiet - || {
        echo "build-windows: $orig is not the pinned simdjson source" >&2
        return 1
    }
    tar -xzf "$orig" -C "$dir" "simdjson-${simdjson_version%-*}/singleheader/simdjson.cpp"
    mkdir -p "$dir/include"
    cp /usr/include/simdjson.h "$dir/include/"
    rm -rf "$apt"
}

# Notes in the build who signs what it ships (packaging/windows/sign reads the certificate
# from the environment), so that the installers are made again when that changes; says so
# when nothing is signed.
note_signing() {
    local identity=unsigned
    if [ -n "${NPQ_SIGN_CERT:-}" ]; then
        identity="$NPQ_SIGN_CERT $(sha256sum <"$NPQ_SIGN_CERT" | cut -d' ' -f1) ${NPQ_SIGN_TIMESTAMP_URL:-}"
    else
        echo "build-windows: no signing certificate (NPQ_SIGN_CERT, NPQ_SIGN_KEY," \
            "NPQ_SIGN_TIMESTAMP_URL): the host and the MSIs are built unsigned" >&2
    fi
    mkdir -p "$windows_build_dir"
    [ "$(cat "$windows_build_dir/signing" 2>/dev/null)" = "$identity" ] ||
        printf '%s\n' "$identity" >"$windows_build_dir/signing"
}

# Configures and builds the Windows build; extra arguments go to CMake.
build_windows() {
    fetch_simdjson
    note_signing
    local dir=$windows_build_dir/simdjson
    cmake -S "$top" -B "$windows_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
        -DNPQ_SIMDJSON_SOURCE="$dir/simdjson-${simdjson_version%-*}/singleheader" \
        -DNPQ_SIMDJSON_INCLUDE="$dir/include" "$@" >/dev/null
    cmake --build "$windows_build_dir" --parallel
}
