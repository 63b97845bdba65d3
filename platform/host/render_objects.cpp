/*
 * Turns a light's type number into its class id and name, copies the light's settings into a
 * LightState, and makes the descriptor over its exclusion list.
 */
#include "platform/host/render_objects.h"

#include "platform/host/light_desc.h"

namespace KovaHost {

Class_ID HostLight::ClassID() {
    switch (type) {
    case SPOT_LGT:
        return SPOT_LIGHT_CLASS_ID;
    case DIRECT_LGT:
        return DIRECT_LIGHT_CLASS_ID;
    case AREA_LGT:
        return AREA_LIGHT_CLASS_ID;
    case DOME_LGT:
        return DOME_LIGHT_CLASS_ID;
    default:
        return OMNI_LIGHT_CLASS_ID;
    }
}

void HostLight::GetClassName(MSTR& s) {
    static const char16_t* names[] = {u"OmniLight", u"SpotLight", u"DirectLight", u"AreaLight",
                                      u"DomeLight"};
    // The table's order must follow OMNI_LGT (0) to DOME_LGT (4); a type outside that range reads
    // as "OmniLight", as ClassID's default case does.
    s = names[type >= 0 && type <= DOME_LGT ? type : 0];
}

int HostLight::EvalLightState(TimeValue, Interval&, LightState* ls) {
    if (!ls) {
        return FALSE;
    }
    ls->type = type;
    ls->color = color;
    ls->intens = multiplier;
    ls->hotsize = hotspot;
    ls->fallsize = falloff;
    ls->width = width;
    ls->length = length;
    ls->shadow = castShadows;
    ls->on = TRUE;
    return TRUE;
}

ObjLightDesc* HostLight::CreateLightDesc(INode* node) {
    return new (std::nothrow) StdLightDesc(node, &exclusions);
}

} // namespace KovaHost
