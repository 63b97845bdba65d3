// Channel mapping texts: "ID,NAME;" entries that say which channel of a foreign cache file feeds
// which native channel, their default tables per file type, and the channel discovery over every
// frame file of a sequence.
#pragma once

#include "fluid/cache/importer_abi.h"
#include "fluid/util/frame_files.h"

namespace CacheIO {

// Always 1. The id ends at the first ',' of an entry (atoi: non-numeric text gives 0), the name
// at the next ';' (a last entry without ';' is read to the end). Mappings whose id lies outside
// 0 .. 31 are dropped with a warning (the importers index caller slots with them).
int parseGridMappings(const char* text, GridMappingList& out);
// Empties out and appends "%d,%s;" per mapping. Answers 1.
int formatGridMappings(const GridMappingList& mappings, TRNUtils::TrnString& out);
// Appends to list, with importerFlag 0, every mapped name it does not hold yet, in text order.
void mergeGridMappings(ChannelList& list, const char* text);
// The mapping text of the native channels (no speed).
void getNativeChannelMappingsText(TRNUtils::TrnString& out);
// The default mapping texts of a channel list: table rows in list order, then the smoke
// fallback unless channel 2 is fed.
void defaultField3DMappingsText(const ChannelList& channels, TRNUtils::TrnString& out);
void defaultOpenVDBMappingsText(const ChannelList& channels, TRNUtils::TrnString& out);
// The union of the channels of every Field3D and OpenVDB frame file of the template, in order
// of first appearance.
void enumThirdPartyChannels(const char* pathTemplate, ChannelList& target);
// The default mapping text of a cache: native text for an empty template or when no channel is
// found, "" for native caches, else the file type's default text.
TRNUtils::TrnString& getCacheChannelList(TRNUtils::TrnString& out, const char* pathTemplate);

// Frees the names and the buffer of a list.
void freeChannelList(ChannelList& list);

} // namespace CacheIO

namespace TorvaneEnum {

class Find3rdPartyCacheChannelsEnum : public EnumFiles {
public:
    explicit Find3rdPartyCacheChannelsEnum(CacheIO::ChannelList* target) : target(target) {}
    int offerFile(int frame, const char* path) override;
    CacheIO::ChannelList* target;
};

} // namespace TorvaneEnum
