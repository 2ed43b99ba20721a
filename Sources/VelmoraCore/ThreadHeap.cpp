#include "ThreadHeap.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__) && defined(__GLIBC__) && UINTPTR_MAX == UINT64_MAX && !defined(__SANITIZE_ADDRESS__)
#define VERBLY_THREAD_HEAP_HINTS 1
#include <sys/mman.h>
#include <unistd.h>

extern "C" char end; // the end of the program's data: the main heap starts above it
#endif

namespace ThreadHeap {

void preferHugePages() {
#ifdef VERBLY_THREAD_HEAP_HINTS
    // glibc places every heap of a thread arena at a multiple of its largest size, 64 MiB on
    // 64-bit systems, with the arena's bookkeeping at the start: the heap of a small block just
    // allocated is the aligned 64 MiB around it. The hint changes no content and no protection;
    // parts of the range not mapped are skipped by the kernel.
    void *probe = std::malloc(1);
    if (!probe)
        return;
    const auto address = reinterpret_cast<std::uintptr_t>(probe);
    std::free(probe);
    const auto mainHeapEnd = reinterpret_cast<std::uintptr_t>(sbrk(0));
    if (address >= reinterpret_cast<std::uintptr_t>(&end) && address < mainHeapEnd)
        return; // the main heap, grown by brk: not a thread heap
    constexpr std::uintptr_t heapSpan = std::uintptr_t(64) << 20;
    madvise(reinterpret_cast<void *>(address & ~(heapSpan - 1)), heapSpan, MADV_HUGEPAGE);
#endif
}

} // namespace ThreadHeap
