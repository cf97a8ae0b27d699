# Installs the Debian packages the build and the tests need, when any is
# missing. Sourced by the test and run scripts; quick when all are present.

tintwalk_packages=(
    g++ clang cmake make pkg-config
    libsdl1.2-dev libsdl-image1.2-dev
    googletest libgtest-dev
    xvfb x11-utils libx11-dev
    groff-base dpkg-dev
)

tintwalk_install_packages() {
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
}

tintwalk_setup() {
    tintwalk_install_packages "${tintwalk_packages[@]}"
}
