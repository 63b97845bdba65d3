// Writing Ogawa archives, for tests and tools: any archive index (an ArchiveBuilder's, or one
// read from a file) laid out as the public library lays it out. Sample datums are copied as
// the index holds them (key first, so every key stays the hash of its values), equal datums
// are written once, metadata shorter than 256 bytes goes into the indexed table (up to 254
// entries), and the same index always gives the same bytes.
#pragma once

#include "platform/alembic/archive_index.h"
#include "platform/alembic/testing.h"

#include <string>
#include <vector>

namespace Alembic::Ogawa {

std::vector<uint8_t> writeOgawa(const AbcCoreAbstract::ArchiveIndex& index);
std::vector<uint8_t> writeOgawa(const AbcTesting::ArchiveBuilder& builder);
// Throws when the file cannot be written.
void writeOgawaFile(const AbcTesting::ArchiveBuilder& builder, const std::string& path);

} // namespace Alembic::Ogawa
