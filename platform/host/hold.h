// Undo, recorded: theHold collects restore objects between Begin and Accept, deletes them on
// Cancel and deletes a Put outside Holding at once. Real undo is not done; the records let tests
// see what a module asked for.
#pragma once

#include "platform/host/host_heap.h"
#include "platform/host/mstr.h"

#include <string>
#include <vector>

class RestoreObj {
public:
    KOVA_HOST_HEAP_OPERATORS;
    virtual ~RestoreObj();
    virtual void Restore(int isUndo) = 0;
    virtual void Redo() = 0;
    virtual int Size() { return 1; }
    virtual MSTR Description() { return MSTR(u"RestoreObj"); }
};

class Hold {
public:
    ~Hold();
    void Begin();
    void Accept(const MCHAR* name);
    void Cancel();
    BOOL Holding() const { return depth_ > 0 && suspended_ == 0; }
    // Keeps obj while holding; otherwise deletes it.
    void Put(RestoreObj* obj);
    void Suspend() { ++suspended_; }
    void Resume() {
        if (suspended_ > 0) {
            --suspended_;
        }
    }
    BOOL RestoreOrRedoing() const { return restoreOrRedoing_; }

    // Host-side.
    void SetRestoreOrRedoing(bool on) { restoreOrRedoing_ = on; }
    // "begin", "accept NAME", "cancel", in order.
    const std::vector<std::string>& record() const { return record_; }
    int keptCount() const { return int(kept_.size()); }
    // Each accepted outermost step: its name and how many restore objects it kept.
    struct Step {
        std::string name;
        int restores;
    };
    const std::vector<Step>& steps() const { return steps_; }
    // Deletes everything kept and clears the record.
    void reset();

private:
    int depth_ = 0;
    int suspended_ = 0;
    bool restoreOrRedoing_ = false;
    std::vector<RestoreObj*> pending_;
    std::vector<RestoreObj*> kept_;
    std::vector<std::string> record_;
    std::vector<Step> steps_;
};

extern Hold theHold;
