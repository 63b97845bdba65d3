// Small services the mesher, the render integration and the grid object share: a float from a
// node's user properties, the report-once flag of the shared render progress, slot helpers and
// two members of the by-name parameter tables' hash map.
#pragma once

#include <atomic>
#include <cstdint>

class INode;

// A node's user-defined property "NAME = VALUE" read as a float. The property text gets "\r\n"
// appended (and is stored back) when it does not end with a line feed. The name matches
// anywhere in the text; the value may use a decimal comma. False, out untouched, without the
// name or an '='; a value that does not convert leaves out untouched and answers true.
bool getUserPropFloat(INode* node, const char* name, float& out);

// The shared render-progress reporter's calls that the report-once rule uses.
class RenderProgressReporter {
public:
    virtual ~RenderProgressReporter() = default;
    virtual bool isAborted() = 0;
    virtual int setProgress(int value) = 0;
    virtual void report(const char* message) = 0;
};

// Sets flag from 0 to 1 in one compare-and-exchange: the first caller reports message (when
// given) and answers the reporter's setProgress(1); every later caller answers the old value.
int64_t reportOnce(std::atomic<int64_t>& flag, const char* message, RenderProgressReporter* r);
bool isRenderAborted(RenderProgressReporter* r);

template <class T>
void deleteAndNull(T*& slot) {
    delete slot;
    slot = nullptr;
}
template <class T>
void resetPointer(T*& slot) {
    slot = nullptr;
}

// The parameter tables' open-addressing map: buckets in a power-of-two array.
struct HopscotchMap {
    struct Bucket {
        const char* key = nullptr;
        int32_t hash = 0;
        int64_t value = 0;
        int32_t extra = 0;
    };
    // count buckets with null keys, or null.
    static Bucket* allocBuckets(int64_t count);
    static void freeBuckets(Bucket* buckets);
    // Moves the free slot at home + cursor closer to home: the first entry of the window of w
    // slots before it that may live there moves in, the cursor steps back to it. False when none
    // qualifies (nothing moves).
    bool moveFreeSlotCloser(int64_t home, Bucket* buckets, int64_t window, int64_t count);

    int64_t cursor = 0;
};
