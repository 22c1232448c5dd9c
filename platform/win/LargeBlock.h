// Blocks for whole textures, image planes and float lists: tens to hundreds of megabytes that are
// written once, front to back. With 4 KB pages each such block costs one page fault per 4 KB on
// first touch, which on a virtual machine is most of a wall's apply time; advised for the
// kernel's transparent huge pages, it costs one per 2 MB (but at its two ends).
#pragma once

#include <cstddef>

// As std::malloc (and aligned as its blocks), freed with std::free. In blocks of kLargeBlockBytes
// and more the whole 2 MB pages are advised for huge pages (advice only: where the kernel has
// none, they are ordinary blocks). Null for no memory.
void* AllocLargeBlock(size_t bytes);

constexpr size_t kLargeBlockBytes = size_t(4) << 20;
