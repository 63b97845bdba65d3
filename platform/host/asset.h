// File-name assets: every (asset type, path) the host sees gets one id in the host's asset
// table; the empty path has the invalid id.
#pragma once

#include "platform/host/host_heap.h"
#include "platform/host/mstr.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

constexpr int kInvalidAssetId = -1;

class AssetUser {
public:
    AssetUser() = default;
    // The asset of path and type, registered in the host's table on first use.
    AssetUser(const MCHAR* path, int assetType);
    int GetId() const { return id_; }
    const MSTR& GetFileName() const { return fileName_; }
    int GetType() const { return type_; }
    // The path as the host's file resolution finds it, or empty.
    MSTR GetFullFilePath() const;
    bool IsValid() const { return id_ != kInvalidAssetId; }

private:
    int id_ = kInvalidAssetId;
    int type_ = 0;
    MSTR fileName_;
};

// An object's file-name asset as the asset enumeration hands it around.
class IAssetAccessor {
public:
    KOVA_HOST_HEAP_OPERATORS;
    virtual ~IAssetAccessor();
    virtual AssetUser GetAsset() const = 0;
    virtual bool SetAsset(const AssetUser& asset) = 0;
    virtual int GetAssetType() const = 0;
    virtual bool IsInputAsset() const { return true; }
    virtual MSTR GetAssetDesc() const { return MSTR(); }
    virtual const MCHAR* GetAssetTypeIcon() const { return nullptr; }
    virtual MSTR GetAssetClientDesc() const { return MSTR(); }
    virtual bool IsAssetPathWritable() const { return true; }
    virtual bool GetRetargetErrorMsg(MSTR& msg) const { return false; }
};

class AssetEnumCallback {
public:
    virtual ~AssetEnumCallback();
    virtual void RecordAsset(const AssetUser& asset) = 0;
    virtual void DeclareAsset(IAssetAccessor& accessor) {}
};

class IPathConfigMgr {
public:
    static IPathConfigMgr* GetPathConfigMgr();
    // Hands a valid asset to callback.RecordAsset; every call is recorded.
    virtual void RecordInputAsset(const AssetUser& asset, AssetEnumCallback& callback, DWORD flags);
    // The host folder of that id: the one configured for it, else $XDG_CONFIG_HOME/kova/host/ID
    // ($HOME/.config without it), made (with its parents) on first use. Empty when there is no
    // such place. The text lives until the folder is configured again.
    virtual const MCHAR* GetDir(int id);
    int recordedCalls() const { return calls_; }

    // Host-side: the folder of an id, from the scene file or the command line (empty: the default).
    void setDir(int id, const std::string& folder);
    void resetDirs();

private:
    int calls_ = 0;
    std::map<int, std::string> configured_;
    std::map<int, std::u16string> answers_;
};

// Finds the files that relative and moved paths name: regular files only, so a path naming a
// FIFO or a device is never opened.
class IFileResolutionManager {
public:
    static IFileResolutionManager* GetInstance();
    // An absolute path of an existing regular file answers itself; a relative one is tried in
    // the scene file's folder, then in the search folders, then through the mapping table;
    // nothing found answers the empty text.
    virtual MSTR GetFullFilePath(const MCHAR* path, int assetType, bool forceSearch = false);
    // A path inside the scene file's folder becomes relative to it (true); any other stays.
    virtual bool MakeRelativePath(MSTR& path);

    // Host-side configuration, from the scene file.
    void configure(std::string sceneFolder, std::vector<std::string> searchFolders,
                   std::vector<std::pair<std::string, std::string>> map);
    const std::string& sceneFolder() const { return sceneFolder_; }

private:
    std::string sceneFolder_;
    std::vector<std::string> searchFolders_;
    std::vector<std::pair<std::string, std::string>> map_;
};
