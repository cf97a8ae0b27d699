#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Builds with g++ and runs every test on an emulated IBM Z machine
# (qemu-system-s390x), big-endian, running Debian 12 (bookworm) with
# Debian's s390x kernel; scripts/lib/emulated.sh says how. Needs root and about
# 8 GB of disk while it runs. Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
chroot_name=debian12-s390x
chroot_label="Debian 12 s390x"
chroot_release=bookworm
chroot_arch=s390x
vm_binfmt=qemu-s390x
vm_kernel=linux-image-s390x
vm_modules=(crc16 crc32c_generic mbcache jbd2 ext4 virtio_blk)
vm_console=ttysclp0
vm_disk=virtio-blk-ccw
vm_qemu=(qemu-system-s390x -M s390-ccw-virtio)
vm_host_packages=(qemu-system-misc)
source scripts/lib/emulated.sh
chroot_main "$0" "$@"
