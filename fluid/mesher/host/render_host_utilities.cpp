/*
 * Connects the renderer to host services: gizmo transforms, progress windows, texture map
 * evaluation and the mesher camera hook. Progress windows are kept one per render component and
 * owned here until destruction, while a map evaluation keeps nothing between calls.
 */
#include "fluid/mesher/host/render_host_utilities.h"

#include "fluid/mesher/camera/affine.h"
#include "fluid/mesher/host/camera_factories.h"
#include "fluid/mesher/host/mesher_params_max.h"
#include "fluid/mesher/host/node_utils.h"
#include "fluid/util/progress_wnd.h"

#include <new>

RenderHostUtilities::~RenderHostUtilities() {
    for (auto& w : m_windows) {
        delete w.second;
    }
}

void RenderHostUtilities::applyXFormGizmos(INode* node, TimeValue t, Matrix3& tm) {
    getXFormGizmoTM(node, t, tm);
}

KUtils::ProgressCallback* RenderHostUtilities::progressWindow(RendComponentRenderState* component) {
    for (auto& w : m_windows) {
        if (w.first == component) {
            // Goes through the helper again instead of returning the stored pointer, so a caller
            // off the GUI threads gets null even when a window exists.
            return getProgressWindow(w.second);
        }
    }
    // A local slot keeps empty entries out of the list; when no window can be made, a later call
    // tries again.
    TRNUtils::TorvaneProgressWnd* slot = nullptr;
    TRNUtils::TorvaneProgressWnd* made = getProgressWindow(slot);
    if (!made) {
        return nullptr;
    }
    try {
        m_windows.emplace_back(component, made);
    } catch (const std::bad_alloc&) {
        // The list failed to grow, so nothing owns the window yet and it must be freed here.
        delete made;
        return nullptr;
    }
    return made;
}

bool RenderHostUtilities::evalTexmap(void* texmap, const TrnRender::HostTexmapSample& sample,
                                     KUtils::AColor& out) {
    auto* map = static_cast<Texmap*>(texmap);
    // On failure out is left untouched.
    if (!map || !sample.nodeTransforms) {
        return false;
    }
    // The first transform takes the grid point to world space, the second to object space; both
    // arrive as rows and are turned into the columns setup() takes.
    const KUtils::ColumnTransform a =
        KUtils::toColumns(KUtils::rowsFromFloats(sample.nodeTransforms[0]));
    const KUtils::ColumnTransform b =
        KUtils::toColumns(KUtils::rowsFromFloats(sample.nodeTransforms[1]));
    const float box[6] = {
        0, 0, 0, float(sample.gridSize[0]), float(sample.gridSize[1]), float(sample.gridSize[2])};
    TextureSampler sc;
    // The 0 is the sample mode, which the sampler also answers as the current time.
    sc.setup(sample.uvw, sample.point, 0, &a, &b, box);
    const AColor c = map->EvalColor(sc);
    out = {c.r, c.g, c.b, c.a};
    return true;
}

void (*RenderHostUtilities::mesherCameraHook())() {
    // The cast drops the function's signature, so the receiver must cast back to the real type
    // before calling it.
    return reinterpret_cast<void (*)()>(&createMesherCameraFromRenderer);
}
