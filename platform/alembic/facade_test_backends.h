// The back ends the facade tests run over: each turns an ArchiveBuilder into an open archive.
#pragma once

#include "platform/alembic/murmur3.h"
#include "platform/alembic/testing.h"

#include <functional>
#include <string>
#include <vector>

namespace Alembic::AbcTesting {

struct Backend {
    std::string name;
    std::function<IArchive(const ArchiveBuilder&)> open;
};

inline std::vector<Backend> backends() {
    return {{"Memory", [](const ArchiveBuilder& b) { return b.archive(); }}};
}

} // namespace Alembic::AbcTesting
