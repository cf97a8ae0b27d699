#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Runs the test command, and then the sample run, in a minimal Debian 13
# (trixie) chroot, as on a bare machine of that release. The chroot is made
# once with debootstrap from the Debian archive this machine's apt already
# uses, its signature checked against debian-archive-keyring, and kept in
# build/debian13/ for the next run. The checkout (its commit plus any
# uncommitted changes to tracked files) is cloned into it afresh each run.
# Needs root and about 1.6 GB of disk. Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# The real path: the chroot's processes are found by it.
root=$(pwd -P)
release=trixie
base=$root/build/debian13
target=$base/root
# The checkout inside the chroot; under /root, whose mode is 0700, as a
# user's would be, so that the tests run as nobody meet that too.
inside=/root/tintwalk
# Mounted for the run, in this order, and unmounted in the reverse one.
mounts=(proc sys dev dev/shm dev/pts)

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

# The archive this Debian machine installs its own release from, for the
# suite SUITE_SUFFIX appended to its code name ("" or "-security"), or
# FALLBACK when it names none over HTTP.
host_archive() {
    local suffix=$1 fallback=$2 id="" codename="" uri
    if [ -r /etc/os-release ]; then
        id=$(. /etc/os-release && echo "${ID:-}")
        codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    fi
    if [ "$id" = debian ] && [ -n "$codename" ]; then
        uri=$(apt_sources | awk -v suite="$codename$suffix" \
            '$2 == suite && $1 ~ /^https?:\/\// { print $1; exit }')
        if [ -n "$uri" ]; then
            echo "${uri%/}"
            return
        fi
    fi
    echo "$fallback"
}

make_chroot() {
    local mirror=$1 security=$2 partial=$base/root.partial
    remove_tree "$partial"
    mkdir -p "$base"
    echo "== making a minimal Debian 13 chroot in $target from $mirror"
    run_child debootstrap --variant=minbase --force-check-gpg \
        --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
        "$release" "$partial" "$mirror" >"$base/debootstrap.log" 2>&1 || {
        tail -n 30 "$base/debootstrap.log" >&2
        echo "debootstrap failed; its log is $base/debootstrap.log" >&2
        return 1
    }
    # debootstrap's downloads are not needed once installed, nor are those
    # of the packages the test command installs later (the apt setting
    # just after): together they would add a third to the chroot's size.
    rm -f "$partial"/var/cache/apt/archives/*.deb
    printf 'APT::Keep-Downloaded-Packages "false";\n' >"$partial/etc/apt/apt.conf.d/90tintwalk"
    # The release with its updates and security fixes, as on an installed
    # machine, from the archives this machine uses.
    rm -f "$partial/etc/apt/sources.list"
    cat >"$partial/etc/apt/sources.list.d/debian.sources" <<SOURCES
Types: deb
URIs: $mirror
Suites: $release $release-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: $release-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    # Packages installed there must not start services.
    printf '#!/bin/sh\nexit 101\n' >"$partial/usr/sbin/policy-rc.d"
    chmod 755 "$partial/usr/sbin/policy-rc.d"
    mv "$partial" "$target"
}

mount_all() {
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
# mounts.
stop_chroot_processes() {
    local signal pid round proc_root
    for round in 1 2 3 4 5 6 7 8 9 10 11; do
        local left=()
        for pid in /proc/[0-9]*; do
            pid=${pid#/proc/}
            proc_root=$(readlink "/proc/$pid/root" 2>/dev/null) || continue
            case "$proc_root/" in
            "$base"/*) left+=("$pid") ;;
            esac
        done
        [ ${#left[@]} -eq 0 ] && return 0
        signal=TERM
        [ "$round" -lt 10 ] || signal=KILL
        kill -s "$signal" "${left[@]}" 2>/dev/null || true
        sleep 0.5
    done
}

cleanup_done=0
cleanup() {
    [ "$cleanup_done" -eq 0 ] || return 0
    cleanup_done=1
    stop_chroot_processes
    local index point
    for ((index = ${#mounts[@]} - 1; index >= 0; index--)); do
        point=$target/${mounts[index]}
        if mountpoint -q "$point"; then
            umount "$point" 2>/dev/null || umount --lazy "$point" || true
        fi
    done
    # Anything a test mounted in the chroot and left there, newest first.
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
    run_child chroot "$target" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        /bin/bash -c "cd $inside && $1"
}

inside_namespace() {
    local mirror security left
    left=$(mounts_under "$base")
    if [ -n "$left" ]; then
        echo "something is mounted under $base already; unmount it first:" >&2
        printf '%s\n' "$left" | sed 's/^/  /' >&2
        exit 1
    fi
    trap cleanup EXIT
    trap 'on_signal 130' INT
    trap 'on_signal 143' TERM
    mirror=$(host_archive "" http://deb.debian.org/debian)
    security=$(host_archive -security http://deb.debian.org/debian-security)
    if [ -d "$target" ]; then
        echo "== reusing the Debian 13 chroot in $target"
    else
        make_chroot "$mirror" "$security"
    fi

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
    if [ -e /etc/resolv.conf ]; then
        cp -L /etc/resolv.conf "$target/etc/resolv.conf"
    fi

    mount_all
    local status=0
    echo "== Debian 13: scripts/test.sh"
    in_chroot scripts/test.sh || status=$?
    if [ "$status" -eq 0 ]; then
        echo "== Debian 13: scripts/run.sh"
        in_chroot 'scripts/run.sh && test -s build/sample/fade_w64_sample.bmp' || status=$?
    fi
    cleanup || status=1
    [ "$status" -eq 0 ] && echo "== Debian 13: passed" || echo "== Debian 13: failed" >&2
    exit "$status"
}

if [ "${1:-}" = --in-own-mount-namespace ]; then
    inside_namespace
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "scripts/test-debian13.sh needs root (debootstrap, chroot and mount)" >&2
    exit 1
fi
source scripts/setup.sh
tintwalk_install_packages debootstrap debian-archive-keyring git util-linux
# A mount namespace of its own: whatever this run or debootstrap mounts is
# never seen by the rest of the machine and is gone when the run ends, even
# if it is killed outright. The trap above still unmounts everything.
exec unshare --mount --propagation private "$root/scripts/test-debian13.sh" --in-own-mount-namespace
