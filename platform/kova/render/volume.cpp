/*
 * Looks up registered volumes by scanning a vector in registration order, with add keeping each
 * key unique.
 */
#include "platform/kova/render/volume.h"

namespace KUtils {

KovaVolume* GlobalVolumeList::get(int i) const {
    // The range test precedes the cast, as a negative index would become a huge size_t.
    return i >= 0 && i < count() ? entries_[size_t(i)].volume : nullptr;
}

void* GlobalVolumeList::key(int i) const {
    return i >= 0 && i < count() ? entries_[size_t(i)].key : nullptr;
}

KovaVolume* GlobalVolumeList::find(const void* key) const {
    for (const Entry& e : entries_) {
        if (e.key == key) {
            return e.volume;
        }
    }
    return nullptr;
}

bool GlobalVolumeList::contains(const Vector& point) const {
    for (const Entry& e : entries_) {
        // Entries with a null volume are skipped.
        if (e.volume && e.volume->contains(point)) {
            return true;
        }
    }
    return false;
}

void GlobalVolumeList::add(void* key, KovaVolume* volume, bool global) {
    for (Entry& e : entries_) {
        if (e.key == key) {
            // Replacing in place keeps the entry's index.
            e.volume = volume;
            e.global = global;
            return;
        }
    }
    entries_.push_back({key, volume, global});
}

} // namespace KUtils
