#pragma once
// How the process's allocator treats large blocks.

namespace zelkor::common {

// Makes blocks of kLargeBlockBytes and more come from mappings of their own,
// given back to the system when freed, for the rest of the process, unless
// the environment chose a threshold (MALLOC_MMAP_THRESHOLD_, or
// GLIBC_TUNABLES naming glibc.malloc.mmap_threshold). Called once a store
// opens; later calls do nothing. Does nothing outside glibc.
//
// glibc cannot tell whether the host already called mallopt itself, so a
// threshold set that way is replaced at the first open; a host that wants
// its own sets it in the environment, or calls mallopt again after the
// first open.
//
// Why: glibc raises its threshold each time it frees such a mapping, up to
// 32 MiB, after which blocks of that size come from the heap's arenas and,
// once freed, stay in the process. The store frees large blocks all the
// time (a flushed memtable's arena, the text engine's pages and merged
// files, a written segment's buffers), so a 100,000-object build held
// 110-160 MB of freed heap at its peak; with the threshold fixed, 25 MB.
void keep_large_blocks_off_the_heap();

// The threshold set; blocks of about this size that a search allocates
// each time (bounds per node of a graph of 100,000s) stay on the heap.
inline constexpr int kLargeBlockBytes = 1 << 20;

}  // namespace zelkor::common
