// Large pages for big arrays read at random (grids sampled at arbitrary points): one 2 MiB page
// takes one address-translation entry and one page fault where 4 KiB pages take 512 of each.
#pragma once

#include <cstddef>

namespace KovaOS {

// The size of one large page.
constexpr size_t kLargePageBytes = size_t(2) << 20;

// Asks the system to back the whole large pages inside [block, block + bytes) with large
// pages (Linux: transparent huge pages by advice). It takes effect for pages not yet touched,
// so call it right after allocating; the contents stay as they are. Blocks smaller than two
// large pages, and systems without the advice, are left alone.
void adviseLargePages(void* block, size_t bytes);

} // namespace KovaOS
