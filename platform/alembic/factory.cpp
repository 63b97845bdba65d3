/*
 * Opens archives by name and hands them out as IArchive objects. Each name is first turned into an
 * index, taken from the registered in-memory archives or read from a file whose leading bytes
 * decide the format. A single index is opened directly, while several are merged into one layered
 * index first. Reading problems travel back as a reason text, and the factory's error policy then
 * decides whether the caller gets an exception or an archive carrying that text.
 */
#include "platform/alembic/factory.h"

#include "platform/alembic/layered.h"
#include "platform/alembic/ogawa/ogawa_reader.h"
#include "platform/alembic/testing.h"

#include <cstring>

namespace Alembic::AbcCoreFactory {

using Abc::ErrorHandler;
using Abc::IArchive;
using AbcCoreAbstract::ArchiveIndexPtr;

namespace {

// Under any policy but kThrowPolicy the caller gets an archive without content and has to check it
// before use.
IArchive failed(ErrorHandler::Policy policy, const std::string& reason) {
    if (policy == ErrorHandler::kThrowPolicy) {
        Util::fail(reason);
    }
    IArchive archive;
    archive.setErrorText(reason);
    return archive;
}

// The index of one named archive, or null with the reason why it cannot be read.
ArchiveIndexPtr indexOf(const std::string& name, IFactory::CoreType& type, std::string& reason) {
    type = IFactory::kUnknown;
    // A registered archive wins over a file of the same name, and no file is touched.
    if (auto index = AbcTesting::registeredArchive(name)) {
        type = IFactory::kOgawa;
        return index;
    }
    try {
        auto file = std::make_shared<Ogawa::FileByteSource>(name);
        if (file->size() == 0) {
            reason = "the file is empty";
            return nullptr;
        }
        uint8_t magic[8] = {};
        // The read is cut to the file's size because a range past the end throws. A 3-byte file
        // fills three bytes and the rest of magic stays zero.
        file->read(0, magic, static_cast<size_t>(std::min<uint64_t>(8, file->size())));
        static const uint8_t hdf5[8] = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A};
        if (file->size() >= 8 && std::memcmp(magic, hdf5, 8) == 0) {
            // The type is set even though opening fails, so the caller can tell a known but
            // unsupported format from an unknown one.
            type = IFactory::kHDF5;
            reason = "HDF5 archives are not supported";
            return nullptr;
        }
        if (file->size() < 5 || std::memcmp(magic, "Ogawa", 5) != 0) {
            reason = "not an Alembic archive";
            return nullptr;
        }
        type = IFactory::kOgawa;
        return Ogawa::indexOgawa(file, name);
    } catch (const Util::Exception& e) {
        reason = e.what();
    } catch (const std::bad_alloc&) {
        reason = "out of memory reading the archive";
    }
    return nullptr;
}

} // namespace

IArchive IFactory::getArchive(const std::string& name) {
    CoreType type = kUnknown;
    return getArchive(name, type);
}

IArchive IFactory::getArchive(const std::string& name, CoreType& type) {
    std::string reason;
    ArchiveIndexPtr index = indexOf(name, type, reason);
    if (!index) {
        return failed(m_policy, reason);
    }
    return IArchive(AbcCoreAbstract::openArchiveIndex(index), Abc::kWrapExisting, m_policy);
}

IArchive IFactory::getArchive(const std::vector<std::string>& names, CoreType& type) {
    type = kUnknown;
    if (names.empty()) {
        return failed(m_policy, "no archive named");
    }
    if (names.size() == 1) {
        // A single name is not layered, so type names the archive's own format and the reason
        // stays unprefixed.
        return getArchive(names[0], type);
    }
    // Several names: the ones that can be read, layered; the others are left out.
    std::vector<ArchiveIndexPtr> layers;
    std::string firstReason;
    for (const auto& name : names) {
        CoreType one = kUnknown;
        std::string reason;
        if (ArchiveIndexPtr index = indexOf(name, one, reason)) {
            layers.push_back(std::move(index));
        } else if (firstReason.empty()) {
            // Only the first failure is kept, and it is reported only when no name could be read.
            firstReason = reason;
        }
    }
    if (layers.empty()) {
        return failed(m_policy, "none of the layered archives can be read: " + firstReason);
    }
    // This holds even if just one of the names was readable.
    type = kLayer;
    try {
        return IArchive(AbcCoreAbstract::openArchiveIndex(AbcCoreAbstract::layerIndices(layers)),
                        Abc::kWrapExisting, m_policy);
    } catch (const Util::Exception& e) {
        type = kUnknown;
        return failed(m_policy, e.what());
    }
}

} // namespace Alembic::AbcCoreFactory
