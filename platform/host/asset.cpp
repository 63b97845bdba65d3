#include "platform/host/asset.h"

#include <map>
#include <sys/stat.h>
#include <utility>

namespace {
std::map<std::pair<int, std::u16string>, int>& assetTable() {
    static std::map<std::pair<int, std::u16string>, int> table;
    return table;
}
} // namespace

AssetUser::AssetUser(const MCHAR* path, int assetType)
    : type_(assetType), fileName_(path ? path : u"") {
    if (fileName_.isNull()) {
        return;
    }
    auto& table = assetTable();
    auto [it, inserted] =
        table.emplace(std::make_pair(assetType, fileName_.str()), int(table.size()));
    id_ = it->second;
}

MSTR AssetUser::GetFullFilePath() const {
    // Absolute paths naming an existing regular file only; the search rules come with the
    // host's file resolution.
    const std::string path = KovaHost::toUtf8(fileName_);
    struct stat st {};
    if (!path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return fileName_;
    }
    return MSTR();
}
