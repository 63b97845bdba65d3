// Fuzzes the Ogawa reader: the input opened as an archive, every object walked, sample 0 and the
// last sample of every property read. Refusals are Alembic::Util::Exception; anything else (a
// crash, a sanitizer report, an unbounded allocation) is a fault. Seeds:
// platform/alembic/testdata/ (the public samples, hostile/ and the make_ogawa.py fixtures).
#include "platform/alembic/archive_index.h"
#include "platform/alembic/ogawa/ogawa_reader.h"
#include "platform/alembic/walk.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Alembic;
    auto source = std::make_shared<AbcCoreAbstract::MemoryByteSource>(
        std::vector<uint8_t>(data, data + size));
    try {
        Abc::IArchive archive(Ogawa::openOgawa(source, "fuzz"), Abc::kWrapExisting);
        Abc::readEverything(archive.getTop());
    } catch (const Util::Exception&) {
    }
    return 0;
}
