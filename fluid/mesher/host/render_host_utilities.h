// The volume render integration's host utilities over this library's: the node's transform
// gizmos, each grid's progress window, host texture maps in the module's texture-sampling shade
// context and the mesher camera made from the renderer's settings. The volume grid module
// installs one (TrnRender::setHostUtilities) while it is attached.
//
// Threads: the progress windows are made and answered on the thread preparing the render; the
// map evaluation may run on any render thread (one shade context on the caller's stack).
#pragma once

#include "fluid/render/host_utilities.h"

#include <utility>
#include <vector>

namespace TRNUtils {
class TorvaneProgressWnd;
}

class RenderHostUtilities : public TrnRender::HostUtilities {
public:
    RenderHostUtilities() = default;
    RenderHostUtilities(const RenderHostUtilities&) = delete;
    RenderHostUtilities& operator=(const RenderHostUtilities&) = delete;
    // Deletes the progress windows it made.
    ~RenderHostUtilities() override;

    void applyXFormGizmos(INode* node, TimeValue t, Matrix3& tm) override;
    // One window per grid component, made on first use (getProgressWindow's rules).
    KUtils::ProgressCallback* progressWindow(RendComponentRenderState* component) override;
    // The point and texture coordinate in grid space, the node's transforms as the point's and
    // the object's, the box of the grid's cells.
    bool evalTexmap(void* texmap, const TrnRender::HostTexmapSample& sample,
                    KUtils::AColor& out) override;
    void (*mesherCameraHook())() override;

private:
    std::vector<std::pair<RendComponentRenderState*, TRNUtils::TorvaneProgressWnd*>> m_windows;
};
