// The back ends the facade tests run over: each turns an ArchiveBuilder into an open archive.
#pragma once

#include "platform/alembic/murmur3.h"
#include "platform/alembic/ogawa/ogawa_reader.h"
#include "platform/alembic/testing.h"
#include "platform/alembic/writer/ogawa_writer.h"

#include <functional>
#include <string>
#include <vector>

namespace Alembic::AbcTesting {

struct Backend {
    std::string name;
    std::function<IArchive(const ArchiveBuilder&)> open;
};

inline std::vector<Backend> backends() {
    return {{"Memory", [](const ArchiveBuilder& b) { return b.archive(); }},
            {"OgawaFile", [](const ArchiveBuilder& b) {
                 auto bytes =
                     std::make_shared<AbcCoreAbstract::MemoryByteSource>(Ogawa::writeOgawa(b));
                 return IArchive(Ogawa::openOgawa(bytes, "written.abc"), kWrapExisting);
             }}};
}

} // namespace Alembic::AbcTesting
