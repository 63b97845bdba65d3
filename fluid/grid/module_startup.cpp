// The module's static objects, in the order the module builds them at start: the accessor and
// validator instances the parameter rows point at.
#include "fluid/grid/grid_params.h"

TriMeshValidator gMeshNodeValidator;
ParamChangeAccessor gParamChangeAccessor;
MCAccessor gSmoothEnableFaceAccessor("sm_ch", "smoothenable_face",
                                     {"enablesmoothtemp", "enablesmoothsmoke", "enablesmoothuvw",
                                      "enablesmoothfuel", "enablesmoothvel"},
                                     0, 0, 4);
MCAccessor gSmoothFaceAccessor("sm_ch", "smoothprm_face",
                               {"smoothtemp", "smoothsmoke", "smoothuvw", "smoothfuel",
                                "smoothvel"},
                               0, 0, 4, &gSmoothEnableFaceAccessor);
MCAccessor gSurfaceFaceAccessor("sarg", "surflevel",
                                {"surflevel_m", "surflevel_t", "surflevel_s", "surflevel_v",
                                 "surflevel_fl"},
                                0, 0, 0);
