// A resource manager for tests of tree raycasters: every call recorded as one line, in call
// order, with answers the test sets. Safe to call from several threads.
#pragma once

#include "platform/kova/render/raycaster.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace KUtils::testing {

// Writes each call as one text line, the method's name followed by its arguments, and appends it
// under a mutex, so the list gives one order across threads. Answers come from public fields that
// the test fills in: resident, keepsResidentAnswer and relayAnswer. Pointers are turned into text
// by name, which reads names without the lock, so names must be complete before other threads
// start calling.
class RecordingResourceManager : public ResourceManager {
public:
    void registerPrimitive(int threadIndex, GeometryGenerator* primitive,
                           PrimitiveManager* tree) override {
        // The tree argument is left out of the line.
        record("registerPrimitive " + std::to_string(threadIndex) + " " + name(primitive));
    }
    ResourceValue relayed(uint64_t a, uint64_t b, uint64_t c) override {
        record("relayed " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
        return relayAnswer;
    }
    void acquire(int threadIndex, uint64_t key) override {
        record("acquire " + std::to_string(threadIndex) + " " + std::to_string(key));
    }
    void release(int threadIndex, uint64_t key, int flags) override {
        record("release " + std::to_string(threadIndex) + " " + std::to_string(key) + " " +
               std::to_string(flags));
    }
    int isResident(uint64_t key) override {
        // record must have let go of the mutex before it is taken again below, because std::mutex
        // is not recursive.
        record("isResident " + std::to_string(key));
        std::lock_guard<std::mutex> lock(mutex_);
        return resident.count(key) ? 1 : 0;
    }
    void pin(int threadIndex, void* object) override {
        record("pin " + std::to_string(threadIndex) + " " + name(object));
    }
    void unpin(int threadIndex, void* object) override {
        record("unpin " + std::to_string(threadIndex) + " " + name(object));
    }
    int keepsResident() override {
        record("keepsResident");
        return keepsResidentAnswer;
    }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Objects are named by the test (names), else by address.
    std::string name(const void* object) const {
        // The first pair with this pointer wins, so a later duplicate has no effect.
        for (const auto& [p, n] : names) {
            if (p == object) {
                return n;
            }
        }
        char text[32];
        // The %p text differs between platforms and runs, so expected lines need a named object.
        std::snprintf(text, sizeof text, "%p", object);
        return text;
    }

    std::set<uint64_t> resident;
    int keepsResidentAnswer = 0;
    ResourceValue relayAnswer;
    std::vector<std::pair<const void*, std::string>> names;

private:
    void record(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace KUtils::testing
