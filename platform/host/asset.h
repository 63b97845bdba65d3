// File-name assets: every (asset type, path) the host sees gets one id in the host's asset
// table; the empty path has the invalid id.
#pragma once

#include "platform/host/mstr.h"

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
