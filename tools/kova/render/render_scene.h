// The core's own render scene ("kova-render-scene", version 1): a camera, settings, core
// materials, meshes (OBJ or inline) and analytic spheres (module-style primitives), a
// background and an environment. Reading checks everything and renders nothing; unknown keys are
// errors.
#pragma once

#include "core/trace_types.h"
#include "platform/kova/render/attribute_registry.h"
#include "tools/kova/common/render/closure_members.h"

#include <memory>
#include <string>
#include <vector>

namespace kovatool {

using RenderSceneMember = ClosureMember;

struct RenderSceneMaterial {
    std::string name;
    std::string kind; // lambert, checker, mirror, glass, glossy, emitter, closures, kvmat, layered
    KUtils::Color color{0.8f, 0.8f, 0.8f};
    KUtils::Color color2{0.1f, 0.1f, 0.1f}; // checker: the other squares
    float scale = 4.0f;                     // checker: squares per UV unit
    float ior = 1.5f;
    bool absorbs = false;     // glass: holds an absorbing volume
    KUtils::Color absorption; // per unit of distance
    KUtils::Color radiance{1, 1, 1};
    float temperature = 0.0f; // kelvin; 0: radiance is used
    float intensity = 1.0f;
    std::string file;        // kvmat: the material library, relative to the scene file
    std::string libraryName; // kvmat: the material's name in it
    bool hasLibraryName = false;
    float exponent = 50.0f;                 // glossy: the Phong lobe's exponent
    std::vector<RenderSceneMember> members; // closures
    // layered: the layers top first (an index into the scene's materials and the layer's
    // transparency towards the layers below), and the stack's own transparency.
    struct Layer {
        int material = -1;
        KUtils::Color color;
    };
    std::vector<Layer> layers;
    KUtils::Color transparency;
};

struct RenderSceneObject {
    std::string kind; // mesh, sphere
    std::string obj;  // mesh: a path relative to the scene file, or
    std::vector<KUtils::Vector> vertices;
    std::vector<int> triangles; // three indices a triangle
    KUtils::Vector translate;
    KUtils::Vector rotateAxis{0, 0, 1};
    float rotateDegrees = 0.0f;
    KUtils::Vector scale{1, 1, 1};
    std::vector<KUtils::Vector> uvs;     // mesh: channel 1, per corner (3 a triangle)
    std::vector<KUtils::Vector> normals; // mesh: per corner
    std::vector<KUtils::Vector> motion;  // mesh: a translation per motion sample (2 or more)
    std::vector<int> faceMaterials;      // mesh: a material per triangle (indices), or none
    KUtils::Vector center;               // sphere
    float radius = 1.0f;
    int material = -1;
    // Named values shaders read as node attributes (null: none).
    std::shared_ptr<KUtils::ObjectAttributes> attributes;
};

struct RenderSceneLight {
    std::string kind; // point, spot, directional, rect, sphere, dome
    KUtils::Vector position;
    KUtils::Vector direction{0, 0, -1};
    KUtils::Color intensity{1, 1, 1};   // point, spot
    KUtils::Color irradiance{1, 1, 1};  // directional
    KUtils::Color radiance{1, 1, 1};    // rect, sphere, dome
    float width = 1.0f, height = 1.0f;  // rect
    KUtils::Vector normal{0, 0, -1};    // rect: the side it lights
    float radius = 1.0f;                // sphere
    float cone = 30.0f, falloff = 5.0f; // spot, degrees
    int subdivs = 1;
    bool castShadows = true;
    int lightSelect = -1; // index into settings.lightSelect
};

struct RenderSceneDesc {
    bool perspective = true;
    KUtils::DVector eye{0, -10, 0}, target{0, 0, 0}, up{0, 0, 1};
    double fov = 45.0;
    double orthoWidth = 10.0;
    int width = 320, height = 240;
    int spp = 4;
    int threads = 1;
    int maxDepth = 5;
    uint32_t seed = 0;
    bool gi = true;
    int giDepth = 3;
    int giSamples = 1;
    std::vector<std::string> lightSelect; // light-select planes ls_<name>, at most 64
    std::vector<std::string> channels;    // built-in channel planes (normal, zdepth, ...)
    // What the render's sequence data starts with.
    bool flakes = true;
    bool oldBumpReflection = false;
    bool giCache = false;
    int colorSpace = 1; // 0 .. 7
    int depthMode = 0;  // -1 or 0
    std::vector<RenderSceneMaterial> materials;
    std::vector<RenderSceneObject> objects;
    std::vector<RenderSceneLight> lights;
    KUtils::Color background;  // what camera rays that miss see
    KUtils::Color environment; // what other rays that leave the scene see (besides domes)
    // What GLSL shaders read of the render: the origin offset, the metres scale (when set),
    // the ray bias, the secondary-ray switch and a render region (margins in pixels).
    KUtils::DVector originOffset;
    bool hasMetersScale = false;
    double metersScale = 1.0;
    float rayBias = 1e-4f;
    bool secondaryRays = true;
    bool hasRegion = false;
    int region[4] = {0, 0, 0, 0}; // left, top, right, bottom
};

// Why the scene's region leaves no pixel of a width x height picture, or empty.
std::string regionProblem(const RenderSceneDesc& scene, int width, int height);

// Parses text (the scene file's contents; folder resolves OBJ paths in the checks that need
// them, not here). False with error naming the key.
bool parseRenderScene(const std::string& text, RenderSceneDesc& scene, std::string& error);

} // namespace kovatool
