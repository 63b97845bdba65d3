// The clipboard: one in-process store that lives as long as the process, with the movable
// global memory blocks that carry its data. CF_TEXT and CF_UNICODETEXT (UTF-16 units ended by
// a 0) are served, each in its own slot. Like the Windows
// clipboard, it is open for one thread at a time; open fails while another thread holds it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KovaOS {

constexpr uint32_t CF_TEXT = 1;
constexpr uint32_t CF_UNICODETEXT = 13;
constexpr uint32_t GMEM_MOVEABLE = 0x0002;

// A movable memory block.
using GlobalHandle = struct GlobalBlock*;

// A new block of bytes bytes (flags: GMEM_MOVEABLE); null on failure.
GlobalHandle globalAlloc(uint32_t flags, size_t bytes);
// The block's bytes while locked; null for a null handle.
void* globalLock(GlobalHandle block);
bool globalUnlock(GlobalHandle block);
// The block's size in bytes; 0 for a null handle.
size_t globalSize(GlobalHandle block);
// Frees a block that the clipboard does not own; answers null on success, else the handle.
GlobalHandle globalFree(GlobalHandle block);

// Opens the clipboard for the calling thread (the owner window is always null here); false
// while another thread has it open.
bool openClipboard(void* owner);
// Frees what the clipboard holds; only while open.
bool emptyClipboard();
// Hands a block over for a format; on success the clipboard owns and frees it. Null on
// failure (not open, unknown format), when the caller still owns the block.
GlobalHandle setClipboardData(uint32_t format, GlobalHandle block);
// The block of a format (owned by the clipboard) or null; only while open.
GlobalHandle getClipboardData(uint32_t format);
bool closeClipboard();
// Whether the clipboard holds the format; needs no open clipboard.
bool isClipboardFormatAvailable(uint32_t format);

} // namespace KovaOS
