#pragma once

#include <cstddef>

// Memory hints for threads that fill a lot of fresh heap at once.
namespace ThreadHeap {

// Asks the kernel for transparent huge pages in the heap that the calling thread's allocations
// come from. Decoding a long history on a fresh thread fills tens of megabytes of new heap; with
// 4 KiB pages every one of them costs a page fault, with huge pages one in 512 does. It applies to
// the thread heaps of glibc's allocator only (64 MiB aligned mappings of their own); the main
// thread's heap and other allocators are left alone. Heaps grow in steps of the M_TOP_PAD setting:
// steps smaller than 2 MiB leave little room for huge pages.
void preferHugePages();

// The same for one large block just allocated, such as a file's text about to be read into it:
// glibc gives blocks from 256 KiB up a mapping of their own. Only whole pages inside the block are
// concerned.
void preferHugePages(void *block, std::size_t size);

} // namespace ThreadHeap
