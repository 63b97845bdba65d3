// Host utilities for the tests: a progress window that records its calls, a map that answers
// one colour and records what it was given, a gizmo that moves by a fixed offset and a mesher
// camera entry of its own. Installed for the life of the object.
#pragma once

#include "core/progress_callback.h"
#include "fluid/render/host_utilities.h"

#include <string>
#include <vector>

namespace renderTesting {

class RecordingProgress : public KUtils::ProgressCallback {
public:
    void begin() override { calls.push_back("begin"); }
    void end() override { calls.push_back("end"); }
    void setText(const char* text) override { calls.push_back(std::string("text ") + text); }
    int32_t setTotal(int32_t n) override {
        calls.push_back("total " + std::to_string(n));
        return n;
    }
    void reportProgress(int32_t v) override { calls.push_back("value " + std::to_string(v)); }
    void processMessages() override { calls.push_back("refresh"); }
    bool isAborted() override { return aborted; }
    std::vector<std::string> calls;
    bool aborted = false;
};

inline void fakeMesherCamera() {}

class FakeHostUtilities : public TrnRender::HostUtilities {
public:
    FakeHostUtilities() { TrnRender::setHostUtilities(this); }
    ~FakeHostUtilities() override { TrnRender::setHostUtilities(nullptr); }
    void applyXFormGizmos(INode*, TimeValue, Matrix3& tm) override {
        tm.SetTrans(tm.GetTrans() + gizmoOffset);
    }
    KUtils::ProgressCallback* progressWindow(RendComponentRenderState*) override {
        return haveWindow ? &window : nullptr;
    }
    bool evalTexmap(void* texmap, const TrnRender::HostTexmapSample& sample,
                    KUtils::AColor& out) override {
        maps.push_back(texmap);
        samples.push_back(sample);
        out = colour;
        return true;
    }
    void (*mesherCameraHook())() override { return &fakeMesherCamera; }

    Point3 gizmoOffset{0, 0, 0};
    bool haveWindow = true;
    RecordingProgress window;
    KUtils::AColor colour{0.25f, 0.5f, 0.75f, 1.0f};
    std::vector<void*> maps;
    std::vector<TrnRender::HostTexmapSample> samples;
};

} // namespace renderTesting
