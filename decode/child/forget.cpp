// SPDX-License-Identifier: Zlib
#include "decode/child/forget.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#ifdef TINTWALK_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

extern char **environ;
// The C library's: where the stack stood when the program started, at the
// argument count, below the arguments, the environment and the auxiliary
// vector. Every frame lies below it.
extern "C" void *__libc_stack_end;

namespace {

// The fresh stack is as large as the stack limit lets the one the kernel
// grows be, within these bounds: an unlimited one would take all the
// address space, and one too small for the decoder would make it crash.
constexpr rlim_t largest_stack = 64 << 20;
constexpr rlim_t smallest_stack = 1 << 20;

void (*fresh_work)() = nullptr;
ucontext_t fresh_context;
uintptr_t fresh_stack_low = 0;

uintptr_t page_size()
{
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uintptr_t>(page) : 4096;
}

uintptr_t page_floor(uintptr_t address)
{
    return address & ~(page_size() - 1);
}

// Not instrumented: what it clears is no live object's, and a sanitizer's
// checks would look at it as if it were. Inlined, so that no frame of its
// own lies among the words it clears below its caller's.
__attribute__((always_inline, no_sanitize_address)) inline void zero_words(uintptr_t low,
                                                                           uintptr_t high)
{
    // Through volatile, so that the loop is not made into a call of memset,
    // whose frame may lie among the words. Words already zero are not
    // written: a page nobody touched costs no copy.
    auto *end = reinterpret_cast<volatile uintptr_t *>(high & ~(sizeof(uintptr_t) - 1));
    for (auto *word = reinterpret_cast<volatile uintptr_t *>(low); word < end; word++)
        if (*word != 0)
            *word = 0;
}

// Whole pages go back to the kernel, which hands out zeroed ones if they
// are touched again; the rest is overwritten. Not instrumented, as
// zero_words, which is inlined here.
__attribute__((no_sanitize_address)) void wipe(uintptr_t low, uintptr_t high)
{
    uintptr_t pages_end = page_floor(high);
    if (pages_end > low &&
        madvise(reinterpret_cast<void *>(low), pages_end - low, MADV_DONTNEED) == 0)
        low = pages_end;
    zero_words(low, high);
}

// The lowest address of the mapping that holds address: the stack's, whose
// lower neighbour the kernel always leaves unmapped. mincore fails on the
// first page below it.
uintptr_t mapping_start(uintptr_t address)
{
    uintptr_t page = page_size();
    unsigned char resident = 0;
    uintptr_t start = page_floor(address);
    while (start >= page && mincore(reinterpret_cast<void *>(start - page), page, &resident) == 0)
        start -= page;
    return start;
}

// The address of a local of a frame below the caller's: everything below
// it lies below the caller's stack pointer, and is dead once this has
// returned. Not inlined, so that it has a frame of its own, and not
// instrumented, so that its local is on the stack itself and not on a
// sanitizer's stack of its own.
__attribute__((noinline, no_sanitize_address)) void note_depth(uintptr_t *depth)
{
    volatile char here = 0;
    *depth = reinterpret_cast<uintptr_t>(&here);
}

[[noreturn]] void start_fresh()
{
#ifdef TINTWALK_SANITIZED
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    uintptr_t top = reinterpret_cast<uintptr_t>(__libc_stack_end);
    wipe(mapping_start(top), top);
    fresh_work();
    _exit(EXIT_FAILURE);  // work does not return
}

}  // namespace

void forget_environment()
{
    // Byte by byte, through volatile: a string function would load each
    // entry into vector registers, and leave the last in them for a later
    // call to save on the stack.
    for (char **entry = environ; entry != nullptr && *entry != nullptr; entry++)
        for (volatile char *c = *entry; *c != '\0'; c++)
            *c = '\0';
    clearenv();
}

failure run_on_fresh_stack(void (*work)())
{
    rlimit limit{};
    rlim_t size = largest_stack;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur < size)
        size = limit.rlim_cur > smallest_stack ? limit.rlim_cur : smallest_stack;
    uintptr_t page = page_size();
    size_t length = static_cast<size_t>(page_floor(static_cast<uintptr_t>(size)) + page);
    void *block = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (block == MAP_FAILED)
        return system_failure("mmap", errno);
    // A guard page at the bottom: an overflow faults, as on the stack the
    // kernel grows.
    if (mprotect(block, page, PROT_NONE) != 0)
        return system_failure("mprotect", errno);
    if (getcontext(&fresh_context) != 0)
        return system_failure("getcontext", errno);
    fresh_stack_low = reinterpret_cast<uintptr_t>(block) + page;
    fresh_work = work;
    fresh_context.uc_stack.ss_sp = reinterpret_cast<void *>(fresh_stack_low);
    fresh_context.uc_stack.ss_size = length - page;
    fresh_context.uc_link = nullptr;
    makecontext(&fresh_context, start_fresh, 0);
#ifdef TINTWALK_SANITIZED
    // The old stack's fake frames go: the child never comes back to them.
    __sanitizer_start_switch_fiber(nullptr, fresh_context.uc_stack.ss_sp, length - page);
#endif
    setcontext(&fresh_context);
    return system_failure("setcontext", errno);
}

__attribute__((noinline, no_sanitize_address)) void forget_dead_stack()
{
    uintptr_t depth = 0;
    note_depth(&depth);
    // A page is left to the word loop below: the frame of madvise's own
    // call lies in it.
    uintptr_t margin = page_floor(depth) - page_size();
    if (margin > fresh_stack_low)
        wipe(fresh_stack_low, margin);
    // No call from here on: its frame would lie among the words cleared.
    zero_words(fresh_stack_low > margin ? fresh_stack_low : margin, depth);
}
