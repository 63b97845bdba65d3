// Reading Ogawa archives: the container (groups and data at 64-bit offsets) and the Abc layout
// over it, into the immutable index of archive_index.h. Opening reads the object and property
// headers and the offsets of every stored sample; sample bytes are read on demand with pread on
// one descriptor, from any number of threads. Every offset, count and size is checked against
// the file before use; anything that does not hold throws Alembic::Util::Exception with a short
// reason.
#pragma once

#include "platform/alembic/archive_index.h"

#include <string>

namespace Alembic::Ogawa {

// A file read with pread; its size is taken once when it is opened.
class FileByteSource final : public AbcCoreAbstract::ByteSource {
public:
    // Throws when the file cannot be opened.
    explicit FileByteSource(const std::string& path);
    ~FileByteSource() override;
    FileByteSource(const FileByteSource&) = delete;
    FileByteSource& operator=(const FileByteSource&) = delete;

    uint64_t size() const override { return m_size; }
    void read(uint64_t offset, void* into, size_t n) const override;

private:
    int m_fd = -1;
    uint64_t m_size = 0;
};

// The index of the archive in source; name is what the archive reports as its name.
AbcCoreAbstract::ArchiveIndexPtr indexOgawa(AbcCoreAbstract::ByteSourcePtr source,
                                            const std::string& name);
AbcCoreAbstract::ArchiveReaderPtr openOgawa(const std::string& path);
AbcCoreAbstract::ArchiveReaderPtr openOgawa(AbcCoreAbstract::ByteSourcePtr source,
                                            const std::string& name);

// Limits of the structure: deeper nesting of objects or compounds is refused.
inline constexpr size_t kMaxDepth = 256;

} // namespace Alembic::Ogawa
