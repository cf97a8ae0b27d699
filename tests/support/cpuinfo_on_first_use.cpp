// SPDX-License-Identifier: Zlib
// What libjpeg-turbo does on ARM, played on any machine: preloaded into
// the tool (LD_PRELOAD), it reads /proc/cpuinfo at the first
// jpeg_CreateDecompress of each process, as libjpeg-turbo reads it there
// to learn whether the processor has NEON, and then hands over to the real
// one. A decoder child that first uses libjpeg inside the sandbox (through
// libtiff's JPEG codec, say) is killed for the open.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace {

using create_function = void (*)(void *, int, size_t);
create_function real_create = nullptr;
bool used = false;

__attribute__((constructor)) void load()
{
    real_create = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "jpeg_CreateDecompress"));
}

}  // namespace

// libjpeg's own name, declared here as the library declares it.
extern "C" void jpeg_CreateDecompress(void *decompress, int version, size_t size);

extern "C" void jpeg_CreateDecompress(void *decompress, int version, size_t size)
{
    if (!used) {
        used = true;
        // Straight to the kernel: the open is what the filter judges.
        long fd = syscall(SYS_openat, AT_FDCWD, "/proc/cpuinfo", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char head[64];
            syscall(SYS_read, fd, head, sizeof head);
            syscall(SYS_close, fd);
        }
    }
    if (real_create != nullptr)
        real_create(decompress, version, size);
}
