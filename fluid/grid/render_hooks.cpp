/*
 * Fills the four matrices between cells, object and world from a node's transform and a frame's
 * grid transform.
 */
#include "fluid/grid/render_hooks.h"

#include "fluid/cache/frame_data.h"
#include "fluid/mesher/host/node_utils.h"
#include "fluid/render/render_hooks.h"
#include "platform/host/inode.h"

void gridTransformsHook(GridTransforms& out, INode* node, const TorvaneFrameDataMinimal* frame,
                        TimeValue t) {
    out = GridTransforms{};
    if (!node) {
        return;
    }
    Matrix3 nodeTM(1);
    if (!(TrnRender::isKovaRendererCurrent() && TrnRender::bridgeRenderNodeTM(node, t, &nodeTM))) {
        nodeTM = node->GetObjectTM(t);
        getXFormGizmoTM(node, t, nodeTM);
    }
    Matrix3 grid(1);
    if (frame) {
        const float* g = frame->gridTransform;
        // Three axis rows, then the translation row.
        grid = Matrix3(Point3(g[0], g[1], g[2]), Point3(g[3], g[4], g[5]), Point3(g[6], g[7], g[8]),
                       Point3(g[9], g[10], g[11]));
    }
    out.tm[3] = grid;
    out.tm[1] = Inverse(grid);
    // Points are row vectors, so the left matrix acts first: cells to object, then object to
    // world.
    out.tm[0] = out.tm[1] * nodeTM;
    out.tm[2] = Inverse(out.tm[0]);
}
