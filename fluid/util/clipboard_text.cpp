/*
 * Moves plain text to and from the system clipboard. A copy opens and empties the clipboard, fills
 * a movable block including the terminator, and hands it over; a read opens it, copies the text
 * out of the locked block and returns it. Once open has succeeded, every way out passes through
 * closeClipboard.
 */
#include "fluid/util/clipboard_text.h"

#include "platform/os/clipboard.h"

#include <cstring>
#include <string>

namespace TRNUtils {

int copyTextToClipboard(const char* text) {
    if (!text || !KovaOS::openClipboard(nullptr)) {
        return -1;
    }
    if (!KovaOS::emptyClipboard()) {
        KovaOS::closeClipboard();
        return -1;
    }
    const size_t n = std::strlen(text) + 1;
    KovaOS::GlobalHandle block = KovaOS::globalAlloc(KovaOS::GMEM_MOVEABLE, n);
    if (!block) {
        KovaOS::closeClipboard();
        return -1;
    }
    void* bytes = KovaOS::globalLock(block);
    std::memcpy(bytes, text, n);
    KovaOS::globalUnlock(block);
    // Only a refused block is freed here; after a success the clipboard holds it.
    if (!KovaOS::setClipboardData(KovaOS::CF_TEXT, block)) {
        KovaOS::globalFree(block);
        KovaOS::closeClipboard();
        return -1;
    }
    KovaOS::closeClipboard();
    return 0;
}

TrnString getClipboardText() {
    TrnString text;
    if (!KovaOS::openClipboard(nullptr)) {
        return text;
    }
    if (KovaOS::GlobalHandle block = KovaOS::getClipboardData(KovaOS::CF_TEXT)) {
        if (const char* bytes = static_cast<const char*>(KovaOS::globalLock(block))) {
            // A block without a terminator ends at its size.
            const size_t n = strnlen(bytes, KovaOS::globalSize(block));
            const std::string copy(bytes, n);
            text.assign(copy.c_str());
            KovaOS::globalUnlock(block);
        }
    }
    KovaOS::closeClipboard();
    return text;
}

} // namespace TRNUtils
