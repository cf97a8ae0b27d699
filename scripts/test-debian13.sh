#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Runs the test command, and then the sample run, in a minimal Debian 13
# (trixie) chroot, as on a bare machine of that release. The chroot is made
# once (scripts/lib/chroot.sh says how) and kept for the next run; the
# checkout is cloned into it afresh each run. Needs root and about 1.6 GB
# of disk. Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
chroot_name=debian13
chroot_label="Debian 13"
chroot_release=trixie
chroot_arch=amd64
source scripts/lib/chroot.sh

chroot_stage() {
    local status=0
    echo "== Debian 13: scripts/test.sh"
    in_chroot scripts/test.sh || status=$?
    if [ "$status" -eq 0 ]; then
        echo "== Debian 13: scripts/run.sh"
        in_chroot 'scripts/run.sh && test -s build/sample/fade_w64_sample.bmp' || status=$?
    fi
    return "$status"
}

chroot_main "$0" "$@"
