// Reading whole archives and samples as text: what the tool prints, the fuzz harness and tests
// walk.
#pragma once

#include "platform/alembic/abc.h"

#include <functional>
#include <string>
#include <vector>

namespace Alembic::Abc {

// The plain type's short name: "float32", "string", ...
std::string podShortName(PlainOldDataType pod);

// The values of sample index as text, at most max of them (numbers in their shortest exact form,
// strings quoted). Throws as the reads do.
std::vector<std::string> scalarValuesText(const IScalarProperty& p, index_t index,
                                          size_t max = SIZE_MAX);
std::vector<std::string> arrayValuesText(const IArrayProperty& p, index_t index,
                                         size_t max = SIZE_MAX);

// Calls visit for object and every object below it, depth first, parents before children.
void forEachObject(const IObject& object, const std::function<void(const IObject&)>& visit);
// Calls visit for every property of compound and below it with its path (".geom/P").
void forEachProperty(const ICompoundProperty& compound,
                     const std::function<void(const std::string&, const PropertyHeader&,
                                              const ICompoundProperty& parent)>& visit);

// Reads sample 0 and the last sample of every property of every object below top; returns the
// number of objects. Throws Exception as the reads do.
size_t readEverything(const IObject& top);

} // namespace Alembic::Abc
