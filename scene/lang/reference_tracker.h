// Which reference nodes stand in which property value, recorded while a parse runs so that the
// object callback's renames can reach the references of that parse. Only the names of the
// references change; nodes are never released here.
#pragma once

#include "core/char_string.h"
#include "core/string_hash_map.h"
#include "core/table.h"
#include "scene/lang/pointer_multi_map.h"

namespace KUtils {

class ExpressionAST;
class ReferenceExpressionAST;
class ObjectAST;

// Old object name to new object name; keys copied.
using RenameMap = StringHashMap<CharString>;

class ReferenceTracker {
public:
    ReferenceTracker();
    // The nodes still tracked no longer point here.
    ~ReferenceTracker();
    ReferenceTracker(const ReferenceTracker&) = delete;
    ReferenceTracker& operator=(const ReferenceTracker&) = delete;

    // A reference node just made (an indexed property reference is never registered).
    void registerReference(ReferenceExpressionAST* reference);
    // The property whose value is expression is finished: the pending references are filed
    // under it.
    void propertyDone(ExpressionAST* expression);
    // The object whose properties were just read now lives in node; isNew is false when they
    // were merged into a node defined before in this parse.
    void objectDone(ObjectAST* node, bool isNew);
    // expression, filed under node (or still being filed for the object being parsed), is
    // about to be released: its references are forgotten so that no rename reaches them.
    void forgetValue(ObjectAST* node, ExpressionAST* expression);
    // A registered node is being released (also after its parse, by a callback that sets a
    // value or removes an object): no rename reaches it any more.
    void referenceReleased(ReferenceExpressionAST* reference);
    // Every tracked reference whose object name is a key of renames takes the mapped name.
    void renameReferences(const RenameMap& renames);

    const PointerMultiMap& objects() const { return m_byObject; }
    const PointerMultiMap& expressions() const { return m_byExpression; }

private:
    PointerMultiMap m_byObject;
    Table<ExpressionAST*, 100> m_currentExpressions;
    PointerMultiMap m_byExpression;
    PointerMultiMap m_staging;
    Table<ReferenceExpressionAST*, 100> m_pending;
    // Registered and not released, by address.
    PointerHashMap<ReferenceExpressionAST*> m_live;
};

} // namespace KUtils
