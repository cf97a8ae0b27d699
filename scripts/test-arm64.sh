#!/usr/bin/env bash
# SPDX-License-Identifier: Zlib
# Builds with g++ and runs every test on an emulated 64-bit ARM machine
# (qemu-system-aarch64, a Cortex-A72 of the "virt" board) running Debian 12
# (bookworm) with Debian's arm64 cloud kernel; scripts/lib/emulated.sh says
# how. Needs root and about 8 GB of disk while it runs. Exits non-zero if
# anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
chroot_name=debian12-arm64
chroot_label="Debian 12 arm64"
chroot_release=bookworm
chroot_arch=arm64
vm_binfmt=qemu-aarch64
vm_kernel=linux-image-cloud-arm64
vm_modules=(virtio_ring virtio virtio_mmio virtio_blk)
vm_console=ttyAMA0
vm_disk=virtio-blk-device
vm_qemu=(qemu-system-aarch64 -M virt -cpu cortex-a72)
vm_host_packages=(qemu-system-arm)
source scripts/lib/emulated.sh
chroot_main "$0" "$@"
