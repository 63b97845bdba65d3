/*
 * Keeps restore objects in a pending list while a Begin is open. The outermost Accept moves them
 * to the kept list as one step, and the outermost Cancel deletes them. Kept objects live until
 * reset.
 */
#include "platform/host/hold.h"

KOVA_HOST_HEAP_OPERATORS_DEFINE(RestoreObj)

RestoreObj::~RestoreObj() = default;

Hold theHold;

Hold::~Hold() = default; // at exit the modules that made the objects may be gone

void Hold::Begin() {
    ++depth_;
    record_.push_back("begin");
}

void Hold::Accept(const MCHAR* name) {
    record_.push_back("accept " + KovaHost::toUtf8(name));
    // An Accept without a Begin is recorded but makes no step.
    if (depth_ > 0 && --depth_ == 0) {
        steps_.push_back({KovaHost::toUtf8(name), int(pending_.size())});
        kept_.insert(kept_.end(), pending_.begin(), pending_.end());
        pending_.clear();
    }
}

void Hold::Cancel() {
    record_.push_back("cancel");
    // An inner Cancel only lowers the depth; its objects stay pending.
    if (depth_ > 0 && --depth_ == 0) {
        for (RestoreObj* r : pending_) {
            delete r;
        }
        pending_.clear();
    }
}

void Hold::Put(RestoreObj* obj) {
    if (!obj) {
        return;
    }
    if (Holding()) {
        pending_.push_back(obj);
    } else {
        delete obj;
    }
}

void Hold::reset() {
    for (RestoreObj* r : pending_) {
        delete r;
    }
    for (RestoreObj* r : kept_) {
        delete r;
    }
    pending_.clear();
    kept_.clear();
    record_.clear();
    steps_.clear();
    depth_ = 0;
    suspended_ = 0;
    restoreOrRedoing_ = false;
}
