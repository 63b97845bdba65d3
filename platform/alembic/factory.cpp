#include "platform/alembic/factory.h"

#include "platform/alembic/ogawa/ogawa_reader.h"
#include "platform/alembic/testing.h"

#include <cstring>

namespace Alembic::AbcCoreFactory {

using Abc::ErrorHandler;
using Abc::IArchive;

namespace {

IArchive failed(ErrorHandler::Policy policy, const std::string& reason) {
    if (policy == ErrorHandler::kThrowPolicy) {
        Util::fail(reason);
    }
    IArchive archive;
    archive.setErrorText(reason);
    return archive;
}

} // namespace

IArchive IFactory::getArchive(const std::string& name) {
    CoreType type = kUnknown;
    return getArchive(name, type);
}

IArchive IFactory::getArchive(const std::string& name, CoreType& type) {
    type = kUnknown;
    if (auto reader = AbcTesting::openRegisteredArchive(name)) {
        type = kOgawa;
        return IArchive(std::move(reader), Abc::kWrapExisting, m_policy);
    }
    std::shared_ptr<Ogawa::FileByteSource> file;
    try {
        file = std::make_shared<Ogawa::FileByteSource>(name);
    } catch (const Util::Exception& e) {
        return failed(m_policy, e.what());
    }
    uint8_t magic[8] = {};
    if (file->size() == 0) {
        return failed(m_policy, "the file is empty");
    }
    file->read(0, magic, std::min<uint64_t>(8, file->size()));
    static const uint8_t hdf5[8] = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A};
    if (file->size() >= 8 && std::memcmp(magic, hdf5, 8) == 0) {
        type = kHDF5;
        return failed(m_policy, "HDF5 archives are not supported");
    }
    if (file->size() < 5 || std::memcmp(magic, "Ogawa", 5) != 0) {
        return failed(m_policy, "not an Alembic archive");
    }
    type = kOgawa;
    try {
        return IArchive(Ogawa::openOgawa(file, name), Abc::kWrapExisting, m_policy);
    } catch (const Util::Exception& e) {
        return failed(m_policy, e.what());
    } catch (const std::bad_alloc&) {
        return failed(m_policy, "out of memory reading the archive");
    }
}

IArchive IFactory::getArchive(const std::vector<std::string>& names, CoreType& type) {
    type = kUnknown;
    if (names.empty()) {
        return failed(m_policy, "no archive named");
    }
    if (names.size() == 1) {
        return getArchive(names[0], type);
    }
    // Several names: the first that opens stands for the layered archive.
    for (const auto& name : names) {
        CoreType one = kUnknown;
        ErrorHandler::Policy saved = m_policy;
        m_policy = ErrorHandler::kQuietNoopPolicy;
        IArchive archive = getArchive(name, one);
        m_policy = saved;
        if (archive.valid()) {
            type = kLayer;
            return IArchive(archive.getPtr(), Abc::kWrapExisting, m_policy);
        }
    }
    return failed(m_policy, "none of the layered archives can be opened");
}

} // namespace Alembic::AbcCoreFactory
