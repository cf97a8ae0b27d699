# SPDX-License-Identifier: Zlib
# What every stage that tests in a minimal Debian chroot, or in a machine
# booted from one, shares: the archive taken from this machine's own apt
# configuration, the chroot made once with debootstrap (its signature
# checked against debian-archive-keyring) and cached outside the checkout,
# a mount namespace of the run's own, the checkout cloned into the chroot
# afresh, and everything unmounted however the run ends.
#
# The script that sources this one sets, before sourcing it:
#   chroot_name     the cache folder's name, and the messages' ("debian13")
#   chroot_label    how the messages name the chroot ("Debian 13")
#   chroot_release  the Debian code name to install ("trixie")
#   chroot_arch     the Debian architecture to install ("amd64")
#   chroot_include  packages debootstrap adds to minbase, comma separated
#                   (optional)
#   chroot_personality  the command that runs the chroot, as an array
#                   (optional: `setarch i686` for a 32-bit one)
#   chroot_host_packages  what the stage needs on this machine beyond
#                   debootstrap, the keyring, git and util-linux, as an
#                   array (optional)
# and then defines chroot_stage (and, if it needs one, chroot_stage_prepare,
# run before the chroot is made or reused), which runs in the namespace with the
# chroot mounted and the checkout cloned into "$target$inside", and calls
# chroot_main with its own path and arguments.

# Where the chroots are kept between runs, CI's fresh clones included.
chroot_cache=${TINTWALK_CHROOT_CACHE:-/var/cache/tintwalk-ci}
# The checkout inside the chroot; under /root, whose mode is 0700, as a
# user's would be, so that the tests run as nobody meet that too.
inside=/root/tintwalk
# Mounted for the run, in this order, and unmounted in the reverse one.
mounts=(proc sys dev dev/shm dev/pts)
chroot_include=${chroot_include:-}
declare -p chroot_personality >/dev/null 2>&1 || chroot_personality=()
declare -p chroot_host_packages >/dev/null 2>&1 || chroot_host_packages=()
# The real path: the chroot's processes are found by it.
root=$(pwd -P)

# A chroot is kept for as long as what it was made from stays the same:
# its release, its architecture and the packages installed in it (those
# debootstrap adds and those scripts/lib/setup.sh names). Any change makes a
# new one, and the older ones of the same name are deleted.
chroot_key() {
    {
        printf '%s\n' "$chroot_release" "$chroot_arch" "$chroot_include"
        (source scripts/lib/setup.sh && printf '%s\n' "${tintwalk_packages[@]}")
    } | sha256sum | cut -c 1-12
}

# This chroot's folder in the cache, and the root file system in it.
base=$chroot_cache/$chroot_name-$(chroot_key)
target=$base/root

# /proc/self/mountinfo writes a space, tab, newline and backslash in a
# path as octal escapes.
escaped_path() {
    printf '%s' "$1" | sed -e 's/\\/\\134/g' -e 's/ /\\040/g' -e 's/\t/\\011/g'
}

# Prints every mount point at or below DIR, one a line, oldest first.
mounts_under() {
    local dir point
    dir=$(escaped_path "$1")
    # Through the environment: awk -v would undo the escapes.
    dir=$dir awk 'BEGIN { dir = ENVIRON["dir"] }
        $5 == dir || index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo |
        while IFS= read -r point; do printf '%b\n' "$point"; done
}

# A recursive delete must never reach the machine's own /dev or /proc
# through a bind or a mount left in the chroot: refuse while anything is
# mounted below, and stay on one file system all the same.
remove_tree() {
    local dir=$1 left
    left=$(mounts_under "$dir")
    if [ -n "$left" ]; then
        echo "refusing to delete $dir: still mounted there:" >&2
        printf '%s\n' "$left" | sed 's/^/  /' >&2
        return 1
    fi
    rm -rf --one-file-system -- "$dir"
}

# Prints "URI SUITE" for every enabled deb source of this machine's apt,
# in both the one-line and the deb822 format.
apt_sources() {
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$file" | awk '$1 == "deb" { print $2, $3 }'
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk '
            function flush() {
                if (deb && enabled)
                    for (u in uris)
                        for (s in suites)
                            print uris[u], suites[s]
                deb = 0; enabled = 1; split("", uris); split("", suites)
            }
            BEGIN { enabled = 1 }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
            tolower($1) == "uris:" { for (i = 2; i <= NF; i++) uris[i] = $i }
            tolower($1) == "suites:" { for (i = 2; i <= NF; i++) suites[i] = $i }
            tolower($1) == "enabled:" && tolower($2) == "no" { enabled = 0 }
            END { flush() }' "$file"
    done
}

# Prints the archive this Debian machine installs its own release from,
# for the suite SUFFIX appended to its code name ("" or "-security"), or
# the value of the variable VARIABLE when that is set. Where neither
# gives one, says which variable to set and fails: no archive is assumed.
host_archive() {
    local suffix=$1 variable=$2 id="" codename="" uri=""
    if [ -n "${!variable:-}" ]; then
        echo "${!variable%/}"
        return
    fi
    if [ -r /etc/os-release ]; then
        id=$(. /etc/os-release && echo "${ID:-}")
        codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    fi
    if [ "$id" = debian ] && [ -n "$codename" ]; then
        uri=$(apt_sources | awk -v suite="$codename$suffix" \
            '$2 == suite && $1 ~ /^https?:\/\// { print $1; exit }')
    fi
    if [ -z "$uri" ]; then
        echo "this machine's apt configuration (/etc/apt/sources.list and" \
            "/etc/apt/sources.list.d/) names no Debian archive over HTTP for" \
            "${codename:-its release}$suffix: set $variable to the URL of one" >&2
        return 1
    fi
    echo "${uri%/}"
}

make_chroot() {
    local mirror=$1 security=$2 partial=$base/root.partial
    remove_tree "$partial"
    mkdir -p "$base"
    echo "== making a minimal $chroot_label chroot in $target from $mirror"
    run_child debootstrap --arch="$chroot_arch" --variant=minbase --force-check-gpg \
        --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
        ${chroot_include:+--include="$chroot_include"} \
        "$chroot_release" "$partial" "$mirror" >"$base/debootstrap.log" 2>&1 || {
        tail -n 30 "$base/debootstrap.log" >&2
        echo "debootstrap failed; its log is $base/debootstrap.log" >&2
        return 1
    }
    # debootstrap's downloads are not needed once installed, nor are those
    # of the packages installed later (the apt setting just after):
    # together they would add a third to the chroot's size.
    rm -f "$partial"/var/cache/apt/archives/*.deb
    printf 'APT::Keep-Downloaded-Packages "false";\n' >"$partial/etc/apt/apt.conf.d/90tintwalk"
    # The release with its updates and security fixes, as on an installed
    # machine, from the archives this machine uses.
    rm -f "$partial/etc/apt/sources.list"
    cat >"$partial/etc/apt/sources.list.d/debian.sources" <<SOURCES
Types: deb
URIs: $mirror
Suites: $chroot_release $chroot_release-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: $chroot_release-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    # Packages installed there must not start services.
    printf '#!/bin/sh\nexit 101\n' >"$partial/usr/sbin/policy-rc.d"
    chmod 755 "$partial/usr/sbin/policy-rc.d"
    mv "$partial" "$target"
}

# Chroots of the same name made from something else are out of date.
remove_older_chroots() {
    local dir
    for dir in "$chroot_cache/$chroot_name"-*/; do
        dir=${dir%/}
        [ -d "$dir" ] && [ "$dir" != "$base" ] || continue
        echo "== deleting the out-of-date chroot $dir"
        remove_tree "$dir"
    done
}

mount_all() {
    # The chroot's root a mount point of its own, as a machine's / is: the
    # tests that make their mounts private in a mount namespace of their
    # own begin with /, which fails where / is no mount point.
    mount --bind "$target" "$target"
    mount --make-private "$target"
    mount -t proc proc "$target/proc"
    mount -t sysfs -o ro sysfs "$target/sys"
    # Read-only, so that nothing run in the chroot, nor a delete that got
    # past the guard, can remove the machine's device nodes; writing to
    # /dev/null and the like still works.
    mount --bind /dev "$target/dev"
    mount -o remount,bind,ro "$target/dev"
    mount -t tmpfs -o mode=1777,nosuid,nodev shm "$target/dev/shm"
    # apt and dpkg log through a pseudo-terminal.
    mount --bind /dev/pts "$target/dev/pts"
}

# Ends what is still running inside the chroot, or the one debootstrap is
# making (a stray Xvfb, say), by process id, so that nothing holds the
# mounts. Each process is signalled the moment its root is seen: process
# ids come round again quickly (32768 of them by default), and one looked
# at a whole scan earlier may by then be another process of the machine.
stop_chroot_processes() {
    local signal pid round proc_root found
    for round in 1 2 3 4 5 6 7 8 9 10 11; do
        found=0
        signal=TERM
        [ "$round" -lt 10 ] || signal=KILL
        for pid in /proc/[0-9]*; do
            pid=${pid#/proc/}
            proc_root=$(readlink "/proc/$pid/root" 2>/dev/null) || continue
            case "$proc_root/" in
            "$base"/*)
                found=1
                kill -s "$signal" "$pid" 2>/dev/null || true
                ;;
            esac
        done
        [ "$found" -eq 0 ] && return 0
        sleep 0.5
    done
}

# Unmounts the chroot; safe to call more than once, as each stage that
# needs the chroot unmounted before it ends (to copy it, say) does.
unmount_chroot() {
    stop_chroot_processes
    local index point
    for ((index = ${#mounts[@]} - 1; index >= 0; index--)); do
        point=$target/${mounts[index]}
        if mountpoint -q "$point"; then
            umount "$point" 2>/dev/null || umount --lazy "$point" || true
        fi
    done
    # Anything a test mounted in the chroot and left there, newest first,
    # and last the chroot's own root.
    mounts_under "$base" | tac | while IFS= read -r point; do
        umount "$point" 2>/dev/null || umount --lazy "$point" || true
    done
    local left
    left=$(mounts_under "$base")
    if [ -n "$left" ]; then
        echo "still mounted after the run:" >&2
        printf '%s\n' "$left" | sed 's/^/  /' >&2
        return 1
    fi
}

# What a stage leaves besides mounts (an emulated machine, its images) is
# ended and removed by its own chroot_stage_cleanup, if it defines one.
cleanup_done=0
cleanup() {
    [ "$cleanup_done" -eq 0 ] || return 0
    cleanup_done=1
    local status=0
    if declare -F chroot_stage_cleanup >/dev/null; then
        chroot_stage_cleanup || status=1
    fi
    unmount_chroot || status=1
    return "$status"
}

on_signal() {
    echo "interrupted: stopping the chroot's processes and unmounting" >&2
    [ -z "${child:-}" ] || kill -TERM "$child" 2>/dev/null || true
    cleanup
    exit "$1"
}

# Runs a command as a child that the traps can end: bash runs a trap only
# once the foreground command is over, but at once while it waits.
run_child() {
    "$@" &
    child=$!
    local status=0
    wait "$child" || status=$?
    child=
    return "$status"
}

# Runs the shell command COMMAND in the chroot's checkout with a clean
# environment.
in_chroot() {
    run_child "${chroot_personality[@]}" chroot "$target" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash -c "cd $inside && $1"
}

# The checkout (its commit plus any uncommitted changes to tracked files),
# cloned into the chroot afresh.
clone_checkout() {
    remove_tree "$target$inside"
    git clone -q --no-hardlinks "$root" "$target$inside"
    git -C "$target$inside" checkout -q --detach "$(git -C "$root" rev-parse HEAD)"
    local changes
    changes=$(mktemp)
    git -C "$root" diff --binary HEAD >"$changes"
    if [ -s "$changes" ]; then
        echo "== with the checkout's uncommitted changes"
        git -C "$target$inside" apply "$changes"
    fi
    rm -f "$changes"
}

inside_namespace() {
    local mirror security left
    mkdir -p "$chroot_cache"
    # One run at a time uses a chroot of this name: another would unmount
    # it, or delete it as out of date, under this one.
    exec 9>"$chroot_cache/$chroot_name.lock"
    if ! flock -n 9; then
        echo "== waiting for another run using the $chroot_label chroot"
        flock 9
    fi
    left=$(mounts_under "$base")
    if [ -n "$left" ]; then
        echo "something is mounted under $base already; unmount it first:" >&2
        printf '%s\n' "$left" | sed 's/^/  /' >&2
        exit 1
    fi
    trap cleanup EXIT
    trap 'on_signal 130' INT
    trap 'on_signal 143' TERM
    remove_older_chroots
    if declare -F chroot_stage_prepare >/dev/null; then
        chroot_stage_prepare
    fi
    if [ -d "$target" ]; then
        echo "== reusing the $chroot_label chroot in $target"
    else
        mirror=$(host_archive "" TINTWALK_DEBIAN_MIRROR)
        security=$(host_archive -security TINTWALK_DEBIAN_SECURITY)
        make_chroot "$mirror" "$security"
    fi
    clone_checkout
    if [ -e /etc/resolv.conf ]; then
        cp -L /etc/resolv.conf "$target/etc/resolv.conf"
    fi
    mount_all
    local status=0
    chroot_stage || status=$?
    cleanup || status=1
    [ "$status" -eq 0 ] && echo "== $chroot_label: passed" || echo "== $chroot_label: failed" >&2
    exit "$status"
}

# The sourcing script's entry: SCRIPT is its own path ($0), then its
# arguments.
chroot_main() {
    local script=$1
    shift
    if [ "${1:-}" = --in-own-mount-namespace ]; then
        inside_namespace
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "scripts/${script##*/} needs root (debootstrap, chroot and mount)" >&2
        exit 1
    fi
    source scripts/lib/setup.sh
    tintwalk_install_packages debootstrap debian-archive-keyring git util-linux \
        "${chroot_host_packages[@]}"
    # The archives are looked up before the namespace, so that a machine
    # that names none fails at once with the variable to set.
    if [ ! -d "$target" ]; then
        host_archive "" TINTWALK_DEBIAN_MIRROR >/dev/null
        host_archive -security TINTWALK_DEBIAN_SECURITY >/dev/null
    fi
    # A mount namespace of its own: whatever this run or debootstrap mounts
    # is never seen by the rest of the machine and is gone when the run
    # ends, even if it is killed outright. The trap above still unmounts
    # everything.
    exec unshare --mount --propagation private "$root/scripts/${script##*/}" --in-own-mount-namespace
}
