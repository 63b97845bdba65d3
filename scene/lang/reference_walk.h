// Walks an expression tree for the property references in it, so that bindings made by the
// decoration pass can be undone or moved when the property nodes they point at go away.
#pragma once

#include "scene/lang/ast.h"

#include <functional>

namespace KUtils {

// Calls f for every PropertyReferenceAST in expression (keys of interpolations included).
void forEachPropertyReference(ExpressionAST* expression,
                              const std::function<void(PropertyReferenceAST&)>& f);

// Drops every referrer record of target whose referring property is referring.
void removeReferrers(PropertyAST& target, const PropertyAST* referring);

// Forgets what referring's value refers to: the referrer records it left on the properties
// its references are bound to.
void dropReferrerRecordsOf(PropertyAST& referring);

// Unbinds the references in referring's value that are bound to target; they then evaluate to
// the resolver's "Could not find ..." failure.
void unbindReferencesTo(PropertyAST& referring, const PropertyAST* target);

} // namespace KUtils
