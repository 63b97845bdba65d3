// Fuzzes the Ogawa reader: the input opened as an archive, every object walked, sample 0 and the
// last sample of every property read. Layered mode: when the first byte is odd, the rest is
// split in two at (first byte * size / 256) and the halves are read as one layered archive.
// Refusals are Alembic::Util::Exception; anything else (a crash, a sanitizer report, an unbounded
// allocation) is a fault. Seeds: platform/alembic/testdata/ (the public samples, hostile/ and the
// make_ogawa.py fixtures).
#include "platform/alembic/archive_index.h"
#include "platform/alembic/layered.h"
#include "platform/alembic/ogawa/ogawa_reader.h"
#include "platform/alembic/walk.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Alembic;
    auto bytes = [](const uint8_t* from, size_t n) {
        return std::make_shared<AbcCoreAbstract::MemoryByteSource>(
            std::vector<uint8_t>(from, from + n));
    };
    try {
        if (size > 1 && (data[0] & 1) != 0) {
            size_t cut = 1 + static_cast<size_t>(data[0]) * (size - 1) / 256;
            std::vector<AbcCoreAbstract::ArchiveIndexPtr> layers;
            for (auto [from, n] :
                 {std::pair{data + 1, cut - 1}, std::pair{data + cut, size - cut}}) {
                try {
                    layers.push_back(Ogawa::indexOgawa(bytes(from, n), "layer"));
                } catch (const Util::Exception&) {
                }
            }
            if (!layers.empty()) {
                Abc::IArchive archive(
                    AbcCoreAbstract::openArchiveIndex(AbcCoreAbstract::layerIndices(layers)),
                    Abc::kWrapExisting);
                Abc::readEverything(archive.getTop());
            }
            return 0;
        }
        Abc::IArchive archive(Ogawa::openOgawa(bytes(data, size), "fuzz"), Abc::kWrapExisting);
        Abc::readEverything(archive.getTop());
    } catch (const Util::Exception&) {
    }
    return 0;
}
