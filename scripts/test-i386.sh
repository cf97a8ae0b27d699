#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Runs the test command in a minimal Debian 12 (bookworm) i386 chroot under
# a 32-bit personality (`setarch i686`): x86-64 kernels run i386 programs
# natively, so the whole suite runs there as on a 32-bit machine, sandbox
# and all. The chroot is made once (scripts/lib/chroot.sh says how) and kept
# for the next run; the checkout is cloned into it afresh each run. Needs
# root and about 1.5 GB of disk. Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
chroot_name=debian12-i386
chroot_label="Debian 12 i386"
chroot_release=bookworm
chroot_arch=i386
chroot_personality=(setarch i686)
source scripts/lib/chroot.sh

chroot_stage() {
    echo "== Debian 12 i386: scripts/test.sh"
    in_chroot 'test "$(uname -m)" = i686 && scripts/test.sh'
}

chroot_main "$0" "$@"
