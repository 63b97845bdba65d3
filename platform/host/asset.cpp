/*
 * Gives file-name assets their ids, answers the host's folders and finds the files that paths
 * name. An asset keeps only its id, type and path; its full path is looked up anew on each call
 * through the one file resolution manager, so it follows the latest configure. The folder manager
 * remembers each answer until that folder is set again or all are reset.
 */
#include "platform/host/asset.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <utility>

namespace {
// A table inside the function is built on first use, so an asset created during another file's
// static initialization still finds it.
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
    // The id offered is the table's size before the insertion: 0 for the first pair, 1 for the
    // next. A known pair keeps its entry and its id. Nothing is erased, so ids do not repeat; the
    // same path under two types gets two.
    auto [it, inserted] =
        table.emplace(std::make_pair(assetType, fileName_.str()), int(table.size()));
    id_ = it->second;
}

MSTR AssetUser::GetFullFilePath() const {
    return IFileResolutionManager::GetInstance()->GetFullFilePath(fileName_.data(), type_);
}

KOVA_HOST_HEAP_OPERATORS_DEFINE(IAssetAccessor)

IAssetAccessor::~IAssetAccessor() = default;
AssetEnumCallback::~AssetEnumCallback() = default;

IPathConfigMgr* IPathConfigMgr::GetPathConfigMgr() {
    static IPathConfigMgr mgr;
    return &mgr;
}

void IPathConfigMgr::RecordInputAsset(const AssetUser& asset, AssetEnumCallback& callback,
                                      DWORD flags) {
    // Counted before the check, so calls with an invalid asset are included.
    ++calls_;
    if (asset.IsValid()) {
        callback.RecordAsset(asset);
    }
}

// The first answer for an id is kept, even an empty one, and later changes to the environment do
// not alter it. Map entries do not move, so the returned pointer survives answers for other ids.
const MCHAR* IPathConfigMgr::GetDir(int id) {
    auto known = answers_.find(id);
    if (known != answers_.end()) {
        return known->second.c_str();
    }
    std::string folder;
    auto c = configured_.find(id);
    if (c != configured_.end()) {
        folder = c->second;
    } else {
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
        // Only absolute values are accepted: a relative XDG_CONFIG_HOME is passed over and HOME is
        // tried. With HOME=/home/u, id 4 gives /home/u/.config/kova/host/4.
        if (xdg && *xdg == '/') {
            folder = xdg;
        } else if (home && *home == '/') {
            folder = std::string(home) + "/.config";
        }
        if (!folder.empty()) {
            folder += "/kova/host/" + std::to_string(id);
        }
    }
    std::error_code ec;
    if (!folder.empty()) {
        // The error_code form reports failure without throwing; the path is answered even if the
        // folder could not be made.
        std::filesystem::create_directories(folder, ec);
    }
    return answers_.emplace(id, KovaHost::utf8ToUtf16(folder)).first->second.c_str();
}

void IPathConfigMgr::resetDirs() {
    configured_.clear();
    answers_.clear();
}

void IPathConfigMgr::setDir(int id, const std::string& folder) {
    if (folder.empty()) {
        configured_.erase(id);
    } else {
        configured_[id] = folder;
    }
    // Dropping the kept answer makes the next GetDir use the new setting, and ends the life of the
    // text handed out before.
    answers_.erase(id);
}

namespace {

bool isRegularFile(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes.
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "/a" and "b" give "/a/b"; an absolute path, or any path without a folder, comes back unchanged.
std::string joined(const std::string& folder, const std::string& path) {
    if (folder.empty() || (!path.empty() && path[0] == '/')) {
        return path;
    }
    return folder.back() == '/' ? folder + path : folder + "/" + path;
}

} // namespace

IFileResolutionManager* IFileResolutionManager::GetInstance() {
    static IFileResolutionManager manager;
    return &manager;
}

void IFileResolutionManager::configure(std::string sceneFolder,
                                       std::vector<std::string> searchFolders,
                                       std::vector<std::pair<std::string, std::string>> map) {
    sceneFolder_ = std::move(sceneFolder);
    searchFolders_ = std::move(searchFolders);
    map_ = std::move(map);
}

MSTR IFileResolutionManager::GetFullFilePath(const MCHAR* wide, int assetType, bool forceSearch) {
    const std::string path = KovaHost::toUtf8(wide);
    if (path.empty()) {
        return MSTR();
    }
    // An absolute path with no file behind it falls through to the mapping table, which is how
    // moved files are found.
    if (path[0] == '/') {
        if (isRegularFile(path)) {
            return KovaHost::toMSTR(path);
        }
    } else {
        // The order is the priority: the first existing file wins. Without a scene folder the
        // first candidate is the bare path, taken from the working directory.
        std::vector<std::string> candidates{joined(sceneFolder_, path)};
        for (const std::string& folder : searchFolders_) {
            candidates.push_back(joined(folder, path));
        }
        for (const std::string& c : candidates) {
            if (isRegularFile(c)) {
                return KovaHost::toMSTR(c);
            }
        }
    }
    // The whole path must equal the entry's text. An entry whose target does not exist is passed
    // over, and a later one may still answer.
    for (const auto& [from, to] : map_) {
        if (from == path) {
            const std::string target = joined(sceneFolder_, to);
            if (isRegularFile(target)) {
                return KovaHost::toMSTR(target);
            }
        }
    }
    return MSTR();
}

bool IFileResolutionManager::MakeRelativePath(MSTR& wide) {
    if (sceneFolder_.empty()) {
        return false;
    }
    const std::string path = KovaHost::toUtf8(wide);
    // /proj/../x begins with /proj/ but lies outside it, so paths with such steps are left as they
    // are.
    if (path.find("/../") != std::string::npos ||
        (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0)) {
        return false; // inside the folder by its text only
    }
    std::string folder = sceneFolder_;
    if (folder.back() != '/') {
        folder += '/';
    }
    // The closing slash keeps /proj from matching /project/a.png, and the size test refuses the
    // folder itself, which would leave an empty path. /proj/tex/a.png becomes tex/a.png.
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0) {
        wide = KovaHost::toMSTR(path.substr(folder.size()));
        return true;
    }
    return false;
}
