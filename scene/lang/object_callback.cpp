/*
 * Runs a caller's callback over newly parsed objects. Each rename is applied to the program at
 * once but also collected, and the tracker gets the whole table after the last call.
 */
#include "scene/lang/object_callback.h"

#include "scene/lang/reference_tracker.h"

namespace KUtils {

void runObjectCallbacks(ReferenceTracker* tracker, ProgramAST& program, ObjectCallback* callback,
                        const ObjectNodeTable& newObjects, ObjectRecordOf recordOf) {
    if (!callback) {
        return;
    }
    RenameMap renames(10, 0.8f, 0.25f);
    for (ObjectAST* node : newObjects) {
        // A copy, so that node->name still holds the old name as the key for both rename steps.
        CharString newName = node->name;
        Object* record = recordOf ? recordOf(*node) : nullptr;
        if (callback->onObject(&node->type, &newName, record) == 0) {
            node->flags |= ObjectAST::kExcluded;
        }
        if (!(newName == node->name)) {
            bool inserted = false;
            // An entry already present is left as it is, with inserted false.
            const uint32_t slot = renames.insert(node->name.c_str(), newName, &inserted);
            if (!inserted) {
                renames.entry(slot).value = newName; // the later rename of a name wins
            }
            program.renameObject(node, newName);
        }
    }
    if (tracker) {
        tracker->renameReferences(renames);
    }
}

} // namespace KUtils
