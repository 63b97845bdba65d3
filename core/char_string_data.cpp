/*
 * Creates, resizes and destroys the counted text records. create makes two separate blocks, record
 * and text, and later work on them goes through the function pointers that init stored.
 */
#include "core/char_string_data.h"

#include "core/memory.h"
#include "platform/kova/valloc.h"

#include <new>

namespace KUtils {

CharStringData* CharStringData::init(CharStringData* record, int n) {
    record->reallocFunction = vrealloc;
    record->freeFunction = vfree;
    record->refCount = 1;
    record->text = nullptr;
    if (n > 0) {
        record->text = static_cast<char*>(record->reallocFunction(nullptr, size_t(n)));
    }
    if (!record->text) {
        record->freeFunction(record->text);
    } else {
        record->text[0] = 0;
    }
    return record;
}

bool CharStringData::resize(int n) {
    if (n <= 0) {
        return false;
    }
    auto* fresh = static_cast<char*>(reallocFunction(text, size_t(n)));
    if (!fresh) {
        return false;
    }
    text = fresh;
    return true;
}

// Only for records from create, since the record's own block is freed as well. It goes last, after
// its fields have been used and reset.
void CharStringData::destroy() {
    FreeFunction release = freeFunction;
    release(text);
    text = nullptr;
    refCount = 0;
    release(this);
}

CharStringData* CharStringData::create(int n) {
    void* block = vmalloc(sizeof(CharStringData));
    if (!block) {
        reportAllocationFailure(sizeof(CharStringData));
    }
    return init(new (block) CharStringData, n);
}

} // namespace KUtils
