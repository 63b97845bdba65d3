/*
 * Gathers the reference nodes of a parse in stages, so that a batch of renames can change their
 * object names afterwards. A registered node waits on the pending list until its property is done,
 * then in staging under that property's value until the object is done, when the staged pairs are
 * published. Renaming walks the published pairs, so a reference is out of its reach until its
 * object is finished. The live table, keyed by address, decides whether a recorded pointer may
 * still be followed.
 */
#include "scene/lang/reference_tracker.h"

#include "scene/lang/ast.h"

namespace KUtils {

namespace {
constexpr uint32_t kMapSize = 10;
constexpr float kHighLoad = 0.8f;
constexpr float kLowLoad = 0.25f;
} // namespace

ReferenceTracker::ReferenceTracker()
    : m_byObject(kMapSize, kHighLoad, kLowLoad), m_byExpression(kMapSize, kHighLoad, kLowLoad),
      m_staging(kMapSize, kHighLoad, kLowLoad), m_live(kMapSize, kHighLoad, kLowLoad) {}

ReferenceTracker::~ReferenceTracker() {
    // Nodes that outlive the tracker must not keep a pointer to it.
    m_live.forEach(
        [](uint64_t, ReferenceExpressionAST* reference) { reference->tracker = nullptr; });
}

void ReferenceTracker::registerReference(ReferenceExpressionAST* reference) {
    m_pending.append(reference);
    m_live[pointerKey(reference)] = reference;
    reference->tracker = this;
}

void ReferenceTracker::referenceReleased(ReferenceExpressionAST* reference) {
    m_live.erase(pointerKey(reference));
    reference->tracker = nullptr;
}

void ReferenceTracker::propertyDone(ExpressionAST* expression) {
    m_currentExpressions.append(expression);
    for (ReferenceExpressionAST* reference : m_pending) {
        m_staging.insert(expression, reference);
    }
    m_pending.setCount(0);
}

void ReferenceTracker::forgetValue(ObjectAST* node, ExpressionAST* expression) {
    if (!expression) {
        return;
    }
    m_staging.removeKey(expression);
    m_byExpression.removeKey(expression);
    if (node) {
        // Each call takes out one matching pair, so the loop runs until none is left.
        while (m_byObject.remove(node, expression)) {
        }
    }
    // Closes the gaps in place and keeps the order: forgetting A in A, B, A moves B to slot 0 and
    // leaves a count of 1.
    int kept = 0;
    for (int i = 0; i < m_currentExpressions.count(); ++i) {
        if (m_currentExpressions[i] != expression) {
            m_currentExpressions[kept++] = m_currentExpressions[i];
        }
    }
    m_currentExpressions.setCount(kept);
}

void ReferenceTracker::objectDone(ObjectAST* node, bool isNew) {
    // A value of a node defined before that a later definition replaced was forgotten when it
    // was released (forgetValue), so everything still filed under node is live: values that a
    // merge turned into interpolation keys keep their references.
    (void)isNew;
    for (ExpressionAST* expression : m_currentExpressions) {
        m_byObject.insert(node, expression);
    }
    m_currentExpressions.setCount(0);
    m_staging.forEach([this](const void* expression, const void* reference) {
        m_byExpression.insert(expression, reference);
    });
    // The pairs are published by now; left here, they would be inserted again with the next
    // object.
    m_staging.clear();
}

void ReferenceTracker::renameReferences(const RenameMap& renames) {
    if (renames.count() == 0) {
        return;
    }
    m_byExpression.forEach([this, &renames](const void*, const void* value) {
        auto* reference = static_cast<ReferenceExpressionAST*>(const_cast<void*>(value));
        if (!m_live.lookup(pointerKey(reference))) {
            return; // released since its parse: the record outlived the node
        }
        // A slot at or past capacity means the name is no key. Each record gets one lookup, so
        // with a to b and b to c, a reference to a becomes b.
        const uint32_t slot = renames.find(reference->objectName.c_str());
        if (slot < renames.capacity()) {
            reference->objectName = renames.entry(slot).value;
        }
    });
}

} // namespace KUtils
