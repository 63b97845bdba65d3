/*
 * Connects the grid's render component to the host's render notifications and answers its scale
 * and parameter queries. The constructor registers one callback for five codes; the callback
 * unpacks each notification's parameter and forwards it to the component's virtual render methods.
 * The destructor removes the registrations before it drops the references. The mode switches are
 * derived separately, from the rendMode parameter.
 */
#include "fluid/grid/render_component.h"

#include "fluid/render/atmos.h"
#include "platform/host/interface.h"
#include "platform/host/notify.h"
#include "platform/host/scene_services.h"
#include "platform/host/shade_context.h"
#include "platform/krender/krender_driver.h"
#include "platform/os/win32/window_class.h"

#include <cmath>

namespace {

using KUtils::kMotionBlurQuery;
using KUtils::kNotifyPostRender;
using KUtils::kNotifyPostRenderFrame;
using KUtils::kNotifyPreRender;
using KUtils::kNotifyPreRenderFrame;
using KUtils::kNotifyRenderPreEval;
using KUtils::MotionBlurRecord;

// The cast must name the type whose this was registered; the conversion to the interface then
// adjusts the pointer, which a direct cast from void* to that base would not do.
void onRenderNotify(void* param, NotifyInfo* info) {
    auto* c = static_cast<RendComponentMaxGUI*>(param);
    if (!c || !info) {
        return;
    }
    TorvaneRenderable3dsMaxInterface& r = *c;
    switch (info->intcode) {
    case kNotifyPreRender: {
        // Only a render whose parameters ask for no time and no picture is no real render.
        const auto* rp = static_cast<const RendParams*>(info->callParam);
        // A null parameter counts as a real render.
        r.renderBegin(!(rp && rp->frameDuration == 0.0f && rp->width == 0 && rp->height == 0));
        break;
    }
    case kNotifyPostRender:
        r.renderEnd();
        break;
    case kNotifyRenderPreEval:
        // The parameter points at a time value; null loads the frame at time 0.
        r.renderLoadFrame(info->callParam ? double(*static_cast<const TimeValue*>(info->callParam))
                                          : 0.0);
        break;
    case kNotifyPreRenderFrame: {
        auto* context = static_cast<::RenderGlobalContext*>(info->callParam);
        const auto* blur =
            context ? reinterpret_cast<const MotionBlurRecord*>(context->Execute(kMotionBlurQuery))
                    : nullptr;
        const double t = context ? double(context->time) : 0.0;
        if (blur) {
            r.renderFrameSetup(t, true, blur->enabled, double(blur->open), double(blur->close));
        } else {
            r.renderFrameSetup(t, false, 0, 0.0, 0.0);
        }
        break;
    }
    case kNotifyPostRenderFrame:
        r.renderFrameEnd();
        break;
    default:
        break;
    }
}

// Registration and removal both loop over this table, so a code added here is covered by both; it
// also needs a case in onRenderNotify.
constexpr int kComponentNotifications[5] = {kNotifyPreRender, kNotifyPostRender,
                                            kNotifyRenderPreEval, kNotifyPreRenderFrame,
                                            kNotifyPostRenderFrame};

} // namespace

// Mode 5, for example, switches mesher and ocean on and the other three off; mode 0 clears all
// five.
void updateRenderModeFlags(TorvaneParams& params) {
    const int mode = params.getInt("rendMode", 0.0, 0);
    const struct {
        const char* name;
        bool on;
    } flags[] = {
        {"mesher", mode >= 4 && mode <= 6},
        {"ocean", mode == 5},
        {"heathaze", mode == 2},
        {"rendsolid", mode == 3},
        {"geommode", mode >= 1 && mode <= 3},
    };
    for (const auto& f : flags) {
        // Compared as on or off, so a stored 2 counts as on and is left as it is.
        if ((params.getInt(f.name, 0.0, 0) != 0) != f.on) {
            params.setInt(f.name, 0.0, f.on ? 1 : 0, 0);
        }
    }
}

RendComponentMaxBase::RendComponentMaxBase(BaseObjMax* owner) : grid(owner) {
    params = this;
}

RendComponentMaxBase::~RendComponentMaxBase() {
    // The table is freed, the shaders are the renderer's.
    delete[] shaders;
}

RendComponentMaxGUI::RendComponentMaxGUI(BaseObjMax* owner) : RendComponentMaxBase(owner) {
    if (Interface* core = GetCOREInterface()) {
        KovaOS::RECT r{};
        if (HWND main = core->GetMainWindow()) {
            KovaOS::getWindowRect(main, &r);
        }
        // The middle of the main window across and a quarter of its height down: a window from 0,0
        // to 1920,1080 gives 960,270. Without a window the zeroed rectangle gives 0,0.
        windowPos[0] = r.left + (r.right - r.left) / 2;
        windowPos[1] = r.top + (r.bottom - r.top) / 4;
    }
    for (int code : kComponentNotifications) {
        RegisterNotification(onRenderNotify, this, code);
    }
}

RendComponentMaxGUI::~RendComponentMaxGUI() {
    for (int code : kComponentNotifications) {
        UnRegisterNotification(onRenderNotify, this, code);
    }
    // Called here, while SetReference still resolves to this class and can clear meshTree.
    DeleteAllRefs();
}

TrnRender::RendGlobalMax* RendComponentMaxGUI::getRenderGlobal() {
    return TrnRender::rendGlobal();
}

float RendComponentMaxGUI::getPhysicalScale(double t) {
    auto* ext = static_cast<IToneOperatorExtension*>(GetCOREInterface(TONE_OPERATOR_INTERFACE));
    const ToneOperator* op = ext ? ext->GetToneOperator() : nullptr;
    if (!op) {
        return 1500.0f;
    }
    Interval valid = FOREVER;
    return op->GetPhysicalUnit(readTick(t), valid);
}

float RendComponentMaxGUI::getDensityScale() {
    if (getInt("alphaunitscale", 0.0, 0) == 0) {
        return 1.0f;
    }
    // The container's object-to-cell rows (the loaded frame's transform comes with the frames).
    float sum = 0.0f;
    for (int axis = 0; axis < 3; ++axis) {
        const float* row = objectToGrid + 3 * axis;
        sum += std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
    }
    // This divides the base scale by the mean axis length: three axes of length 0.5 sum to 1.5 and
    // double the base.
    return getFloat("basedensityscale", 0.0, 0) * 3.0f / sum;
}

ParamID RendComponentMaxGUI::findParam(const char* name, IParamBlock2*& block) {
    for (IParamBlock2* b : blocks) {
        const ParamID id = getParamIdByName(b, name);
        if (b && id >= 0) {
            block = b;
            return id;
        }
    }
    block = nullptr;
    // Id 0 is also accepted as a hit above, so callers must tell a miss by the null block.
    return 0;
}

void RendComponentMaxGUI::SetReference(int i, RefTargetHandle target) {
    if (i == 0) {
        meshTree = target;
    }
}
