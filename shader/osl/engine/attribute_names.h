// The attribute names the renderer services answer, and the string values they give, as
// OpenImageIO ustrings made once: requested names are compared with them by identity.
#pragma once

#include <OpenImageIO/ustring.h>

namespace KovaOSL {

struct AttributeNames {
    OIIO::ustring camera{"camera"};
    OIIO::ustring cameraFov{"camera:fov"};
    OIIO::ustring cameraResolution{"camera:resolution"};
    OIIO::ustring cameraPixelAspect{"camera:pixelaspect"};
    OIIO::ustring cameraProjection{"camera:projection"};
    OIIO::ustring perspective{"perspective"};
    OIIO::ustring orthographic{"orthographic"};
    OIIO::ustring unknown{"unknown"};
    OIIO::ustring cameraClipNear{"camera:clip_near"};
    OIIO::ustring cameraClipFar{"camera:clip_far"};
    OIIO::ustring cameraClip{"camera:clip"};
    OIIO::ustring cameraShutterOpen{"camera:shutter_open"};
    OIIO::ustring cameraShutterClose{"camera:shutter_close"};
    OIIO::ustring cameraShutter{"camera:shutter"};
    OIIO::ustring cameraScreenWindow{"camera:screen_window"};
    OIIO::ustring oslVersion{"osl:version"};
    OIIO::ustring kovaVersion{"kova:version"};
    OIIO::ustring kovaOslExtension{"kova:oslextension"};
    OIIO::ustring kovaFaceId{"kova:faceID"};
    OIIO::ustring nodeId{"nodeID"};
    OIIO::ustring nodeRenderId{"nodeRenderID"};
    OIIO::ustring mtlId{"mtlID"};
    OIIO::ustring nodeHandle{"nodeHandle"};
    OIIO::ustring nodeName{"nodeName"};
    OIIO::ustring gBufId{"gBufID"};
    OIIO::ustring wireColor{"wireColor"};
    OIIO::ustring exportNodeHandle{"_osl_export_nodeHandle"};
    OIIO::ustring exportNodeName{"_osl_export_nodeName"};
    OIIO::ustring exportGBufId{"_osl_export_gBufID"};
    OIIO::ustring exportWireColor{"_osl_export_wireColor"};
};

// Made on first use (the module's load), never changed.
const AttributeNames& attributeNames();

} // namespace KovaOSL
