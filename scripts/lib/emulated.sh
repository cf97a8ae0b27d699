# SPDX-License-Identifier: Zlib
# Runs the g++ build and its tests in a whole emulated machine of another
# architecture (qemu-system, no KVM): the sandbox needs a kernel of that
# architecture, which qemu's user mode does not give (seccomp() fails with
# ENOSYS there). The machine boots Debian's own kernel from that
# architecture's package, with an initramfs of busybox-static that loads
# the virtio modules from the same package, from a root file system made
# with debootstrap in a chroot (scripts/lib/chroot.sh) that runs under
# qemu-user through binfmt_misc. The chroot holds every package the build
# and the tests need, installed before the boot (the machine has no
# network), and is cached; each run copies it, with the checkout cloned in
# afresh, into a file system image. The machine's console is the run's
# output; the run passes only if the console reports that ctest passed.
#
# The sanitizer build and the sdl12-compat builds are left to the native
# stages: under emulation they would take longer than the rest together.
#
# The script that sources this one sets, besides scripts/lib/chroot.sh's
# settings:
#   vm_binfmt     the binfmt_misc name of qemu-user for the architecture
#   vm_kernel     the kernel's metapackage
#   vm_modules    the modules the initramfs loads, in order, as an array
#   vm_console    the kernel's console device
#   vm_qemu       the emulator and its machine options, as an array
#   vm_disk       qemu's device for the root file system's virtio disk
#   vm_host_packages  the package that holds the emulator, as an array

# Debian packages the tests need, less what only the native stages use:
# clang, its runtime and llvm (the sanitizer build) and SDL 2 (under
# sdl12-compat). busybox-static is the initramfs, and in the machine it
# brings the loopback interface up.
vm_packages() {
    local package
    (source scripts/lib/setup.sh && printf '%s\n' "${tintwalk_packages[@]}") | while read -r package; do
        case $package in
        clang | libclang-rt-dev | llvm | libsdl2-2.0-0) ;;
        *) echo "$package" ;;
        esac
    done
    echo busybox-static
}
# The packages are installed by the stage, not by debootstrap; naming them
# here keys the cache by them.
chroot_include=
chroot_host_packages=(qemu-user-static binfmt-support e2fsprogs cpio xz-utils "${vm_host_packages[@]}")
source scripts/lib/chroot.sh
vm=$base/vm
kernel=$base/kernel
vm_cpus=$(nproc)
[ "$vm_cpus" -le 4 ] || vm_cpus=4
# Modules the tests use, loaded with the ones the root file system needs:
# fuse for the mounts the output and decoder tests make (bindfs, and a
# file system that never answers a read).
vm_test_modules=(fuse)
# The spinning pictures among the tests are stopped at this many CPU
# seconds: the native stages' five, times how much slower emulation is.
vm_decode_cpu=40
# A test that hangs fails by name after this many seconds: the native
# stages' limit, scaled the same way.
vm_test_timeout=2400

# qemu-user runs the chroot's programs only through binfmt_misc; where the
# machine has not set that up, it is mounted here (in the run's own mount
# namespace) and the emulator registered, which lasts until the next boot.
enable_binfmt() {
    mountpoint -q /proc/sys/fs/binfmt_misc ||
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    [ -e "/proc/sys/fs/binfmt_misc/$vm_binfmt" ] && return 0
    update-binfmts --enable "$vm_binfmt"
    [ -e "/proc/sys/fs/binfmt_misc/$vm_binfmt" ] || {
        echo "qemu-user could not be registered for $chroot_arch programs ($vm_binfmt)" >&2
        return 1
    }
}

# The kernel package, unpacked into "$kernel", once per chroot.
fetch_kernel() {
    [ -f "$kernel/done" ] && return 0
    echo "== fetching $vm_kernel"
    local download=/var/tmp/tintwalk-kernel
    rm -rf "$kernel" "$target$download"
    mkdir -p "$kernel" "$target$download"
    in_chroot "cd $download && apt-get download -q \$(apt-cache depends $vm_kernel |
        sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)" || return 1
    dpkg-deb -x "$target$download"/linux-image-*.deb "$kernel"
    rm -rf "$target$download"
    touch "$kernel/done"
}

# The initramfs: busybox, the modules and an init that mounts the root
# file system and hands over to the run's script there.
make_initramfs() {
    local dir=$vm/initramfs module file release
    release=$(ls "$kernel/lib/modules")
    rm -rf "$dir"
    mkdir -p "$dir/bin" "$dir/proc" "$dir/sys" "$dir/dev" "$dir/newroot" "$dir/modules"
    cp "$target/bin/busybox" "$dir/bin/busybox"
    : >"$dir/modules/order"
    for module in "${vm_modules[@]}" "${vm_test_modules[@]}"; do
        file=$(find "$kernel/lib/modules/$release" -name "$module.ko*" | head -n 1)
        if [ -z "$file" ]; then
            # Built into this kernel: nothing to load.
            grep -q "/$module.ko" "$kernel/lib/modules/$release/modules.builtin" && continue
            if [[ " ${vm_test_modules[*]} " == *" $module "* ]]; then
                echo "the kernel package holds no module $module: the tests that need it skip" >&2
                continue
            fi
            echo "the kernel package holds no module $module" >&2
            return 1
        fi
        case $file in
        *.xz) xz -dc "$file" >"$dir/modules/$module.ko" ;;
        *) cp "$file" "$dir/modules/$module.ko" ;;
        esac
        echo "$module" >>"$dir/modules/order"
    done
    cat >"$dir/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
for module in $(cat /modules/order); do
    insmod "/modules/$module.ko" || echo "initramfs: insmod $module failed"
done
tries=0
while [ ! -b /dev/vda ] && [ "$tries" -lt 300 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
mount -t ext4 /dev/vda /newroot || { echo "initramfs: no root file system"; poweroff -f; }
umount /proc /sys
mount --move /dev /newroot/dev
exec switch_root /newroot /root/vm-run.sh
INIT
    chmod 755 "$dir/init"
    (cd "$dir" && find . | cpio -o -H newc --quiet | gzip -1) >"$vm/initramfs.gz"
}

# The run's script in the machine, the root file system's first process.
# It ends with a line holding MARKER and ctest's status, which no test
# prints, and powers the machine off.
write_vm_run() {
    local marker=$1
    cat >"$target/root/vm-run.sh" <<RUN
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777,nosuid,nodev shm /dev/shm
mount -t tmpfs -o mode=1777,nosuid,nodev tmp /tmp
busybox ip link set lo up
busybox hostname tintwalk-vm
export HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# The tests' folders on the ext4 root, not on the tmpfs /tmp: the output
# tests need user attributes and device nodes, which that tmpfs lacks.
mkdir -p /var/tmp/tintwalk-tests
chmod 1777 /var/tmp/tintwalk-tests
export TMPDIR=/var/tmp/tintwalk-tests
cd $inside
status=0
echo "== $chroot_label: g++ build (\$(cut -d ' ' -f 1 /proc/uptime) s after boot)"
cmake --preset test -DTINTWALK_DECODE_CPU_SECONDS=$vm_decode_cpu \\
    -DTINTWALK_TEST_TIMEOUT_SECONDS=$vm_test_timeout >/dev/null &&
    cmake --build --preset test -j $vm_cpus >/dev/null || status=\$?
if [ "\$status" -eq 0 ]; then
    echo "== $chroot_label: ctest (\$(cut -d ' ' -f 1 /proc/uptime) s after boot)"
    ctest --preset test -j $vm_cpus || status=\$?
fi
echo "== $chroot_label: done (\$(cut -d ' ' -f 1 /proc/uptime) s after boot)"
echo "$marker \$status"
sync
busybox poweroff -f
RUN
    chmod 755 "$target/root/vm-run.sh"
}

make_root_image() {
    local size
    size=$(($(du -sm --one-file-system "$target" | cut -f 1) + 4096))
    rm -f "$vm/root.img"
    echo "== making the root file system image ($size MB)"
    mkfs.ext4 -q -F -L tintwalk -d "$target" "$vm/root.img" "${size}M"
}

chroot_stage_cleanup() {
    [ -z "${child:-}" ] || kill -TERM "$child" 2>/dev/null || true
    rm -rf "$vm"
}

chroot_stage_prepare() {
    enable_binfmt
}

chroot_stage() {
    local marker status
    echo "== $chroot_label: the packages the tests need (under qemu-user)"
    mapfile -t packages < <(vm_packages)
    # The stage runs where errexit does not reach: a failed install would
    # otherwise boot a machine without busybox.
    in_chroot "source scripts/lib/setup.sh && tintwalk_install_packages ${packages[*]}" || {
        echo "installing the packages in the $chroot_label chroot failed" >&2
        return 1
    }
    fetch_kernel
    marker="tintwalk-vm-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n'): ctest exit status"
    write_vm_run "$marker"
    # The copy must not take the machine's /proc and /dev along.
    unmount_chroot
    mkdir -p "$vm"
    make_initramfs
    make_root_image
    rm -f "$target/root/vm-run.sh"
    echo "== $chroot_label: booting ${vm_qemu[0]} ($vm_cpus processors)"
    status=0
    run_child timeout 3h "${vm_qemu[@]}" -smp "$vm_cpus" -m 4096 -nic none -no-reboot \
        -display none -monitor none \
        -chardev "stdio,id=console,signal=off,logfile=$vm/console.log" -serial chardev:console \
        -kernel "$(ls "$kernel"/boot/vmlinu*)" -initrd "$vm/initramfs.gz" \
        -append "console=$vm_console panic=-1 quiet" \
        -drive "file=$vm/root.img,format=raw,if=none,id=root" -device "$vm_disk,drive=root" \
        </dev/null || status=$?
    if [ "$status" -ne 0 ]; then
        echo "${vm_qemu[0]} ended with status $status" >&2
        return 1
    fi
    grep -a -q "^$marker 0" "$vm/console.log" || {
        echo "the emulated machine did not report that ctest passed" >&2
        return 1
    }
}
