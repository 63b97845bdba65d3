// Test helpers for the sphere tree: a recording progress callback, a thread manager that runs
// every started procedure at once on the calling thread and counts the starts, and a walk of
// the finished tree with each leaf's box.
#pragma once

#include "scene/proxymesh/sphere_tree.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace sphereTesting {

class RecordingProgress : public KUtils::ProgressCallback {
public:
    void messageV(int, int level, const char* format, va_list args) override {
        // Text beyond 1023 characters is cut; the stored line is the level, a space and the text.
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        lines.push_back(std::to_string(level) + " " + text);
    }
    int32_t pollAbort() override {
        ++polls;
        // A negative abortAfter never aborts. With abortAfter = 2 the first two polls answer 0 and
        // the third and later ones abortAnswer, which must be set too, as it starts at 0.
        return polls > abortAfter && abortAfter >= 0 ? abortAnswer : 0;
    }
    std::vector<std::string> lines;
    int polls = 0;
    int abortAfter = -1;
    int32_t abortAnswer = 0;
};

// A started procedure has finished by the time the start call returns, so tests run in a fixed
// order. Work handed to run() is not executed and not counted.
class InlineThreads : public KUtils::ThreadManager {
public:
    void terminateThreads(int32_t) override {}
    int32_t run(int32_t, KUtils::MultiThreaded*, KUtils::ProgressCallback*, int32_t) override {
        return 0;
    }
    void setPriority(int32_t) override {}
    int32_t startThread(KUtils::ThreadProcedure* p, void* user, int32_t) override {
        return startThreadDefault(p, user);
    }
    int32_t startThreadDefault(KUtils::ThreadProcedure* p, void* user) override {
        ++starts;
        p->run(user);
        return 0;
    }
    void setStackSize(int32_t) override {}
    int32_t getThreadIndex() override { return -1; }
    int starts = 0;
};

// Calls f(box, items, count) for every leaf.
inline void forEachLeaf(const KUtils::SphereTree& tree,
                        const std::function<void(const float*, const uint32_t*, int)>& f) {
    // A std::function rather than a plain lambda, so that the body can call itself by name.
    std::function<void(const KUtils::SphereTreeNode*, const float*)> walk =
        [&](const KUtils::SphereTreeNode* node, const float* box) {
            if (node->isLeaf()) {
                f(box, node->items(), node->itemCount());
                return;
            }
            const int axis = node->axis();
            float lower[6], upper[6];
            for (int k = 0; k < 6; ++k) {
                lower[k] = upper[k] = box[k];
            }
            // A box is three minima followed by three maxima, hence 3 + axis for the upper bound.
            // Splitting x from 0 to 4 at 1 gives the lower child 0 to 1 and the upper child 1 to
            // 4.
            lower[3 + axis] = node->splitPosition();
            upper[axis] = node->splitPosition();
            walk(&node->children()[0], lower);
            walk(&node->children()[1], upper);
        };
    if (tree.root()) {
        // The boxes live on the stack of the walk, so f must copy one it wants to keep. A tree
        // without a root gives no calls.
        const float box[6] = {tree.boxMin()[0], tree.boxMin()[1], tree.boxMin()[2],
                              tree.boxMax()[0], tree.boxMax()[1], tree.boxMax()[2]};
        walk(tree.root(), box);
    }
}

} // namespace sphereTesting
