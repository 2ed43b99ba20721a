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

void preferHugePages(void *block, std::size_t size) {
#ifdef VERBLY_THREAD_HEAP_HINTS
    constexpr std::uintptr_t hugePage = std::uintptr_t(2) << 20;
    if (!block || size < hugePage)
        return;
    const auto pageSize = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const auto from = (reinterpret_cast<std::uintptr_t>(block) + pageSize - 1) & ~(pageSize - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(pageSize - 1);
    if (to > from)
        madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

} // namespace ThreadHeap
