/*
 * Finds a grid's parameters by going from node to object to base object to interface, and its
 * atmosphere by scanning the scene's atmospheric effects by class id.
 */
#include "fluid/grid/grid_render_services.h"

#include "fluid/grid/base_obj_max.h"
#include "fluid/render/atmos.h"
#include "platform/host/inode.h"
#include "platform/host/interface.h"

TorvaneParams* GridObjectServices::getGridParamsFromNode(INode* node) {
    Object* object = node ? node->GetObjectRef() : nullptr;
    Object* base = object ? object->FindBaseObject() : nullptr;
    return base ? static_cast<TorvaneParams*>(base->GetInterface(kGridParamsInterface)) : nullptr;
}

IAtmosphereMax* GridObjectServices::findVolumeGridAtmosphere() {
    Interface* core = GetCOREInterface();
    for (int i = 0; core && i < core->NumAtmospheric(); ++i) {
        Atmospheric* a = core->GetAtmospheric(i);
        if (a && a->ClassID() == TrnRender::kAtmosClassId) {
            // The scan ends at the first class match, even when this cast gives null.
            return dynamic_cast<IAtmosphereMax*>(a);
        }
    }
    return nullptr;
}
