// Opening archives by name (namespace Alembic::AbcCoreFactory). One name gives an ordinary
// archive, several a layered one. Under kQuietNoopPolicy an archive that cannot be opened comes
// back invalid (IArchive::getErrorText says why) instead of throwing.
#pragma once

#include "platform/alembic/abc.h"

#include <string>
#include <vector>

namespace Alembic::AbcCoreFactory {

class IFactory {
public:
    enum CoreType { kOgawa, kHDF5, kLayer, kUnknown };

    void setPolicy(Abc::ErrorHandler::Policy policy) { m_policy = policy; }
    Abc::ErrorHandler::Policy getPolicy() const { return m_policy; }

    Abc::IArchive getArchive(const std::string& name);
    Abc::IArchive getArchive(const std::string& name, CoreType& type);
    Abc::IArchive getArchive(const std::vector<std::string>& names, CoreType& type);

private:
    Abc::ErrorHandler::Policy m_policy = Abc::ErrorHandler::kThrowPolicy;
};

} // namespace Alembic::AbcCoreFactory
