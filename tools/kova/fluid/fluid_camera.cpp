// kova fluid camera: the liquid mesher's cameras and the renderer camera models on a frame
// from a position and a target: projections, plane hits and rays, and a picture of the plane
// as the camera sees it.
#include "fluid/mesher/camera/mesher_camera.h"
#include "fluid/mesher/host/camera_factories.h"
#include "fluid/mesher/mesher_params.h"
#include "tools/kova/command.h"
#include "tools/kova/common/png_writer.h"
#include "tools/kova/fluid/fluid_commands.h"
#include "tools/kova/fluid/fluid_scene_camera.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using KUtils::Vec4;
using KUtils::Vector;

// Builds a camera from command-line text and prints its projections, plane hits and rays, or
// paints a plane as the camera sees it. The first word picks one of three paths: a host scene, a
// renderer camera model or, for other words, a mesher camera kind. The mesher and model paths
// share frameOf, which turns position and target into a set of axes; the scene path gets its
// camera from the scene file. Each path refuses options of the others before it builds anything.
// Bad arguments end in usageError, which does not return, while failed loading or writing comes
// back as the value of fluidFailure.
constexpr int kMaxSize = 65536;

// Does not return, so callers need no path for a failed parse. The message quotes the whole option
// text, not just the part that failed.
[[noreturn]] void notNumbers(const std::string& text, size_t count, const char* what) {
    usageError(std::string(what) + " '" + text + "' is not " +
               (count == 1 ? std::string("a number")
                           : std::to_string(count) + " numbers separated by commas"));
}

// Splits the text at commas and reads each part as a number. For "0,0,10" the parts start at 0, 2
// and 4. The result has exactly count entries, so callers may index it without a check of their
// own.
std::vector<double> numbers(const std::string& text, size_t count, const char* what) {
    std::vector<double> out;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // After the last comma the length is npos, which substr takes as "up to the end".
        const std::string part =
            text.substr(start, comma == std::string::npos ? comma : comma - start);
        double v = 0;
        if (!readNumber(part, v)) {
            notNumbers(text, count, what);
        }
        out.push_back(v);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // The count is compared once all parts are read, so too few and too many numbers get the same
    // message.
    if (out.size() != count) {
        notNumbers(text, count, what);
    }
    return out;
}

Vector vectorOf(const std::string& text, const char* what) {
    const std::vector<double> v = numbers(text, 3, what);
    return {float(v[0]), float(v[1]), float(v[2])};
}

// Compares the double exactly, which refuses 1.5 and NaN alike; the conversion to int afterwards
// loses nothing.
int axisOf(double v, const char* what) {
    if (v != 0 && v != 1 && v != 2) {
        usageError(std::string(what) + ": the axis must be 0, 1 or 2");
    }
    return int(v);
}

struct CameraArgs {
    // One or two words: kind[0] selects the path, and kind[1] is the model type or the scene file.
    std::vector<std::string> kind;
    // Numbers stay as text until the chosen path needs them, so that an error can quote what was
    // typed and name the option.
    std::string size = "320,180", position = "0,0,10", target = "10,0,0", fov = "1.0471976";
    // An empty orthoWidth means that the option was not given; there is no default text for it.
    std::string pixelAspect = "1", orthoWidth;
    std::vector<std::string> projects, hits, rays, screenRays, maps;
    std::string png, plane = "2,0";
    // camera scene
    std::string node;
    std::vector<std::string> viewportText;
    bool viewportGiven = false; // with or without its index
    bool full = false;
    std::string time;
};

// The parsed view: image size, unit viewing direction with its up and right vectors, and the
// distance from position to target, which stands in wherever a camera needs a depth.
struct Frame {
    int width = 0, height = 0;
    Vector position, forward, up, right;
    float fov = 0, pixelAspect = 1, distance = 0;
    float orthoWidth = -1; // none given
};

Frame frameOf(const CameraArgs& a) {
    Frame f;
    const std::vector<double> size = numbers(a.size, 2, "--size");
    for (double s : size) {
        // The range is tested before the conversion to int below. NaN passes the first two
        // comparisons but fails the last, as it is not equal to its own floor.
        if (s < 1 || s > kMaxSize || s != std::floor(s)) {
            usageError("--size '" + a.size + "' must be two whole numbers from 1 to 65536");
        }
    }
    f.width = int(size[0]);
    f.height = int(size[1]);
    f.position = vectorOf(a.position, "--position");
    const Vector target = vectorOf(a.target, "--target");
    const Vector d = target - f.position;
    f.distance = KUtils::length(d);
    // Written as a negated test so that a NaN distance is refused along with zero. The division
    // below relies on it.
    if (!(f.distance > 0)) {
        usageError("--target must differ from --position");
    }
    f.forward = d * (1.0f / f.distance);
    // The cross product is as long as the sine of the angle between the view and Z, so it has to
    // be normalised. With the default position and target, forward is (0.7071, 0, -0.7071), right
    // becomes (0, -1, 0) and up (0.7071, 0, 0.7071).
    f.right = KUtils::normaliseOrKeep(KUtils::cross(f.forward, {0, 0, 1}));
    f.up = KUtils::cross(f.right, f.forward);
    f.fov = float(numbers(a.fov, 1, "--fov")[0]);
    f.pixelAspect = float(numbers(a.pixelAspect, 1, "--pixel-aspect")[0]);
    // Without the option the width stays at -1. Later code asks for a width >= 0, so a negative
    // number typed by the user also counts as none.
    if (!a.orthoWidth.empty()) {
        f.orthoWidth = float(numbers(a.orthoWidth, 1, "--ortho-width")[0]);
    }
    return f;
}

MesherCameraDesc descOf(const Frame& f) {
    MesherCameraDesc d;
    d.width = f.width;
    d.height = f.height;
    d.pixelAspect = f.pixelAspect;
    d.setTransform(KUtils::RowMatrix34::identity());
    // The order is position, forward, up, right. All four have the same type, so the compiler
    // would not notice a swap of up and right.
    d.setFrame(f.position, f.forward, f.up, f.right, KUtils::RowMatrix34::identity());
    d.setFov(f.fov);
    return d;
}

// Makes the mesher camera for a kind, with the same description for each. The final usageError
// catches unknown words, and since it does not return, the function needs no value there.
std::unique_ptr<MesherCamera> mesherCamera(const std::string& kind, const Frame& f) {
    const MesherCameraDesc d = descOf(f);
    if (kind == "default") {
        auto c = std::make_unique<MesherCameraDefault>();
        c->setView(d);
        return c;
    }
    if (kind == "ortho") {
        // The flag tells the camera whether the width was given; without it the -1 goes along
        // unused as a width, and the target distance is passed too.
        return std::make_unique<MesherCameraOrthoScanline>(d, f.orthoWidth >= 0, f.orthoWidth,
                                                           f.distance, 1.0f);
    }
    if (kind == "dome") {
        auto c = std::make_unique<MesherCameraKovaDome>();
        c->setup(d);
        return c;
    }
    if (kind == "physical") {
        auto c = std::make_unique<MesherCameraPhysical>();
        const float none[2] = {0, 0};
        c->setup(d, none, none, 1.0f, 0.0f, f.distance, 0, 0.0f, 0.0f, 0.0f);
        return c;
    }
    usageError("unknown camera kind '" + kind +
               "' (default, ortho, dome, physical, or model TYPE)");
}

// Sets up the lens of the chosen model in its branch, then places it once at the end. The models
// differ in their setup arguments, which is why each branch keeps its own concrete pointer until
// the setup is done.
std::unique_ptr<KUtils::Camera> cameraModel(const std::string& type, const Frame& f) {
    // Scales the horizontal angle by the image's proportions: 320 x 180 with 1.0471976 gives about
    // 0.589 radians. The ratio is taken of the angles themselves, not of their tangents. Only
    // panorama, cylinder and fisheye use it.
    const float fovV = float(f.height) * f.fov / float(f.width);
    std::unique_ptr<KUtils::Camera> model;
    if (type == "pinhole") {
        auto m = std::make_unique<KUtils::PinholeCamera>();
        m->setupLens(f.width, f.height, f.fov, f.pixelAspect, 0, f.distance, 0, 0, 0, 0, 0, 1);
        model = std::move(m);
    } else if (type == "ortho") {
        auto m = std::make_unique<KUtils::OrthoCamera>();
        // Without a given width, the view is as wide as a pinhole camera of the same angle would
        // show at the target. The defaults give 2 * tan(0.5236) * 14.142, about 16.33.
        const float w =
            f.orthoWidth >= 0 ? f.orthoWidth : 2.0f * std::tan(f.fov * 0.5f) * f.distance;
        m->setup(f.width, f.height, w, f.pixelAspect);
        model = std::move(m);
    } else if (type == "sphere") {
        auto m = std::make_unique<KUtils::SphereCamera>();
        m->setup(f.width, f.height, f.fov);
        model = std::move(m);
    } else if (type == "warped-sphere") {
        auto m = std::make_unique<KUtils::WarpedSphereCamera>();
        m->setup(f.width, f.height, f.fov);
        model = std::move(m);
    } else if (type == "panorama") {
        auto m = std::make_unique<KUtils::PanoramaCamera>();
        m->setup(f.width, f.height, f.fov, fovV);
        model = std::move(m);
    } else if (type == "cylinder") {
        auto m = std::make_unique<KUtils::CylindricCamera>();
        m->setup(f.width, f.height, f.fov, fovV, 1, 100.0f);
        model = std::move(m);
    } else if (type == "fisheye") {
        auto m = std::make_unique<KUtils::FishEyeCamera>();
        m->setup(f.width, f.height, f.fov, fovV, true, 0.0f, 1.0f, 0.0f, 0.0f);
        model = std::move(m);
    } else {
        usageError("unknown camera model '" + type +
                   "' (pinhole, ortho, sphere, warped-sphere, panorama, cylinder, fisheye)");
    }
    // Position and axes are common to all models, so they are set here, in the same order as for
    // the mesher cameras.
    model->setFrame(Vec4(f.position), Vec4(f.forward), Vec4(f.up), Vec4(f.right));
    return model;
}

// The plane {axis = value} as the camera sees it: unit cells in two greys, misses black.
int writePlanePicture(const MesherCamera& cam, const std::string& path, int axis, float value) {
    const int w = cam.desc.width, h = cam.desc.height;
    // Filled with zeros, so a pixel whose ray misses the plane is black without being written.
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3, 0);
    // The two axes that span the plane: axis 2 gives 0 and 1, axis 0 gives 1 and 2, axis 1 gives 2
    // and 0.
    const int a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Vector p;
            // The half steps aim the ray through the pixel's centre. The intersection takes the
            // plane's value before its axis.
            if (!cam.intersectAxisPlane(float(x) + 0.5f, float(y) + 0.5f, value, axis, p)) {
                continue;
            }
            // floor keeps the cells one unit wide across zero, where cutting off the fraction
            // would join the cells on both sides. For (-0.5, 2.3) the sum is -1 + 2 = 1, an odd
            // cell.
            const double cell = std::floor(double(p[a1])) + std::floor(double(p[a2]));
            // fmod keeps the sign of its first argument, so without fabs a sum of -3 would give -1
            // and pass for even.
            const bool even = std::fmod(std::fabs(cell), 2.0) < 1.0;
            uint8_t* px = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
            px[0] = even ? 230 : 40;
            px[1] = even ? 236 : 90;
            px[2] = even ? 240 : 160;
        }
    }
    const std::string error = writePngBytes(path.c_str(), w, h, 3, rgb.data());
    if (!error.empty()) {
        return fluidFailure(path + ": " + error);
    }
    std::printf("wrote %s (%d x %d)\n", path.c_str(), w, h);
    return 0;
}

// Nine significant digits are enough to tell any two floats apart, so the printed values can be
// read back exactly.
void printVector(Vector v) {
    std::printf("%.9g %.9g %.9g", double(v.x), double(v.y), double(v.z));
}

// Answers come grouped by option, projections first, then hits, then rays, whatever their order on
// the command line. The picture is drawn last, and its result becomes the command's.
int runMesherCamera(const CameraArgs& a, const std::string& kind) {
    if (!a.screenRays.empty() || !a.maps.empty()) {
        usageError("--screen-ray and --map belong to 'camera model TYPE'");
    }
    const Frame f = frameOf(a);
    const std::unique_ptr<MesherCamera> cam = mesherCamera(kind, f);
    for (const std::string& text : a.projects) {
        const Vector p = vectorOf(text, "--project");
        const Vector s = cam->project(p);
        std::printf("project ");
        printVector(p);
        std::printf(": ");
        printVector(s);
        std::printf("\n");
    }
    for (const std::string& text : a.hits) {
        const std::vector<double> v = numbers(text, 4, "--hit");
        const int axis = axisOf(v[2], "--hit");
        Vector out;
        std::printf("hit %.9g %.9g: ", v[0], v[1]);
        // The option gives X,Y,AXIS,VALUE while the call wants the value before the axis, hence
        // v[3] ahead of v[2]. The coordinates are used as typed: the centre of the first pixel is
        // 0.5,0.5, not 0,0.
        if (cam->intersectAxisPlane(float(v[0]), float(v[1]), float(v[3]), axis, out)) {
            printVector(out);
            std::printf("\n");
        } else {
            std::printf("miss\n");
        }
    }
    for (const std::string& text : a.rays) {
        const std::vector<double> v = numbers(text, 2, "--ray");
        std::printf("ray %.9g %.9g: ", v[0], v[1]);
        printVector(cam->rayDirection(float(v[0]), float(v[1])));
        std::printf("\n");
    }
    if (!a.png.empty()) {
        // The plane text is parsed only when a picture is asked for.
        const std::vector<double> plane = numbers(a.plane, 2, "--plane");
        return writePlanePicture(*cam, a.png, axisOf(plane[0], "--plane"), float(plane[1]));
    }
    return 0;
}

// The counterpart of runMesherCamera for renderer models: it refuses the mesher's options, then
// prints the screen rays and after them the mapped points.
int runModel(const CameraArgs& a, const std::string& type) {
    if (!a.projects.empty() || !a.hits.empty() || !a.rays.empty() || !a.png.empty()) {
        usageError("a camera model takes --screen-ray and --map");
    }
    const Frame f = frameOf(a);
    const std::unique_ptr<KUtils::Camera> model = cameraModel(type, f);
    for (const std::string& text : a.screenRays) {
        const std::vector<double> v = numbers(text, 2, "--screen-ray");
        KUtils::CameraRay ray;
        std::printf("ray %.9g %.9g: ", v[0], v[1]);
        // A model may have no ray for an image position; the line then ends in "none" and the ray
        // is not read.
        if (model->getScreenRay(float(v[0]), float(v[1]), 0.0f, 0.0f, ray)) {
            printVector(ray.origin.xyz());
            std::printf(" ");
            printVector(ray.direction.xyz());
            std::printf("\n");
        } else {
            std::printf("none\n");
        }
    }
    for (const std::string& text : a.maps) {
        const Vector p = vectorOf(text, "--map");
        // Both are printed even when the mapping answers false, so they need a starting value.
        float x = 0, y = 0;
        const bool ok = model->mapToScreen(Vec4(p), x, y);
        std::printf("map ");
        printVector(p);
        std::printf(": %.9g %.9g %s\n", double(x), double(y), ok ? "true" : "false");
    }
    return 0;
}

// The scene's displacement plays no part in a camera: identity transforms, no displacement.
struct SceneParams final : MesherParams {
    void displacementAtGridPoint(Vector& out, const Vector&) override { out = Vector(); }
};

// Tells the camera's class by trying casts in turn. The last name is a fallback, not a test: a
// camera of a further class would print as physical until it gets a cast of its own here.
const char* kindOf(const MesherCamera& c) {
    if (dynamic_cast<const MesherCameraDefault*>(&c)) {
        return "default";
    }
    if (dynamic_cast<const MesherCameraOrthoScanline*>(&c)) {
        return "ortho";
    }
    if (dynamic_cast<const MesherCameraKovaDome*>(&c)) {
        return "dome";
    }
    if (dynamic_cast<const MesherCameraKovaOverride*>(&c)) {
        return "override";
    }
    return "physical";
}

// Checks all its options, the plane included, before it loads the scene, so a typing error is
// reported without waiting for the load. After that it asks for the camera, prints its description
// and draws the plane if a picture is wanted.
int runScene(const CameraArgs& a) {
    if (!a.projects.empty() || !a.hits.empty() || !a.rays.empty() || !a.screenRays.empty() ||
        !a.maps.empty()) {
        usageError("camera scene takes --node, --viewport, --full, --time, --png and --plane");
    }
    if (!a.node.empty() && a.viewportGiven) {
        usageError("--node and --viewport: one or the other");
    }
    double viewIndex = 0;
    // A missing or empty index leaves view 0. The limits and the floor test make sure that the
    // conversion to size_t below is exact; NaN fails the floor test.
    if (!a.viewportText.empty() && !a.viewportText[0].empty() &&
        (!readNumber(a.viewportText[0], viewIndex) || viewIndex < 0 || viewIndex > 1e6 ||
         viewIndex != std::floor(viewIndex))) {
        usageError("--viewport takes one index from 0");
    }
    double frame = 0;
    // isfinite is needed beside the range test, because NaN does not compare as greater than the
    // limit.
    if (!a.time.empty() &&
        (!readNumber(a.time, frame) || !std::isfinite(frame) || std::fabs(frame) > 1e6)) {
        usageError("--time '" + a.time + "' is not a frame number");
    }
    int axis = 2;
    float value = 0;
    if (!a.png.empty()) {
        const std::vector<double> plane = numbers(a.plane, 2, "--plane");
        axis = axisOf(plane[0], "--plane");
        value = float(plane[1]);
    }
    SceneCameraRequest request;
    request.scene = a.kind[1];
    request.node = a.node;
    request.viewIndex = size_t(viewIndex);
    request.full = a.full;
    // The frame is set only when a time was given; otherwise the request keeps its own default,
    // which stands for the scene's time.
    if (!a.time.empty()) {
        request.frame = frame;
    }
    // Declared before the camera that is made with it, so it is destroyed after that camera.
    SceneParams params;
    std::string error;
    // The scene has to be loaded before a camera can be made from the request. Both steps report
    // through the same error string.
    if (!loadCameraScene(request.scene, error)) {
        return fluidFailure(error);
    }
    const std::unique_ptr<MesherCamera> cam = makeSceneCamera(request, params, error);
    // A null camera means failure, with the reason in error.
    if (!cam) {
        return fluidFailure(error);
    }
    std::printf("kind %s\n", kindOf(*cam));
    std::printf("bounded %s\n", cam->isBounded() ? "true" : "false");
    std::printf("size %d %d\n", cam->desc.width, cam->desc.height);
    std::printf("fov %.9g %.9g\n", double(cam->desc.fovHorizontal), double(cam->desc.fovVertical));
    if (!a.png.empty()) {
        return writePlanePicture(*cam, a.png, axis, value);
    }
    return 0;
}

int camera(const CameraArgs& a) {
    // KIND is a required option, so there is at least one word here.
    const std::string& kind = a.kind[0];
    if (kind == "scene") {
        if (a.kind.size() != 2) {
            usageError("camera scene expects SCENE.json");
        }
        return runScene(a);
    }
    // The scene path has already returned, so this one test guards both the model and the mesher
    // paths.
    if (!a.node.empty() || a.viewportGiven || a.full || !a.time.empty()) {
        usageError("--node, --viewport, --full and --time belong to 'camera scene'");
    }
    if (kind == "model") {
        if (a.kind.size() != 2) {
            usageError("camera model expects TYPE (pinhole, ortho, sphere, warped-sphere, "
                       "panorama, cylinder, fisheye)");
        }
        return runModel(a, a.kind[1]);
    }
    // The remaining kinds are single words. An unknown one gets past this point and is refused in
    // mesherCamera, which lists the valid names.
    if (a.kind.size() != 1) {
        usageError("camera " + kind + " takes no further word");
    }
    return runMesherCamera(a, kind);
}

const kovatool::Command<CameraArgs> kCamera{
    "fluid camera", "the liquid mesher's cameras and the renderer camera models",
    "camera KIND, KIND one of default (pinhole), ortho, dome or physical: a mesher camera\n"
    "of W x H pixels at the position looking at the target (right = forward x +Z, up =\n"
    "right x forward, grid space = world space). --project prints 'project X Y Z: x y\n"
    "depth', --hit X,Y,AXIS,VALUE the ray's point on the plane or 'miss', --ray X,Y the\n"
    "pixel's direction; --png draws the plane (--plane AXIS,VALUE, default 2,0) as a\n"
    "checker of unit cells, black where the pixel's ray misses it.\n"
    "camera model TYPE, TYPE one of pinhole, ortho, sphere, warped-sphere, panorama,\n"
    "cylinder or fisheye: a renderer camera model on the same frame; --screen-ray X,Y\n"
    "prints 'ray X Y: origin direction' or 'none', --map X,Y,Z 'map X Y Z: x y true|false'.\n"
    "camera scene SCENE.json: the camera the mesher makes of a host scene (the format of\n"
    "`kova host run`) for a camera node (--node NAME) or a view (--viewport [INDEX], the\n"
    "first by default), through the renderer's factory while the render plug-in renders;\n"
    "reduced to 100 pixels wide unless --full; at the scene's time or --time FRAME. Prints\n"
    "'kind K', 'bounded true|false', 'size W H' and 'fov FH FV' (radians); --png as above.\n",
    [](CLI::App& app, CameraArgs& a) {
        app.add_option("KIND", a.kind,
                       "default, ortho, dome, physical, model TYPE, or scene SCENE.json")
            ->required()
            ->expected(1, 2);
        app.add_option("--size", a.size, "the image size (320,180)")->type_name("W,H");
        app.add_option("--position", a.position, "the camera position (0,0,10)")
            ->type_name("X,Y,Z");
        app.add_option("--target", a.target, "the point looked at (10,0,0)")->type_name("X,Y,Z");
        app.add_option("--fov", a.fov, "the horizontal field of view (1.0471976)")
            ->type_name("RADIANS");
        app.add_option("--pixel-aspect", a.pixelAspect, "the pixel aspect (1)")->type_name("A");
        app.add_option("--ortho-width", a.orthoWidth, "world width of an orthographic view")
            ->type_name("W");
        app.add_option("--project", a.projects, "project a point")->type_name("X,Y,Z");
        app.add_option("--hit", a.hits, "a pixel's ray on a plane")->type_name("X,Y,AXIS,VALUE");
        app.add_option("--ray", a.rays, "a pixel's direction")->type_name("X,Y");
        app.add_option("--screen-ray", a.screenRays, "a model's ray")->type_name("X,Y");
        app.add_option("--map", a.maps, "a model's image position of a point")->type_name("X,Y,Z");
        app.add_option("--png", a.png, "draw the plane")->type_name("OUT.png");
        app.add_option("--plane", a.plane, "the plane of --png (2,0)")->type_name("AXIS,VALUE");
        app.add_option("--node", a.node, "scene: the camera node")->type_name("NAME");
        // A callback is used because --viewport may come without an index, and its mere presence
        // has to be recorded. The arguments are captured by reference, so they must outlive the
        // parsing.
        app.add_option_function<std::vector<std::string>>(
               "--viewport",
               [&a](const std::vector<std::string>& v) {
                   a.viewportGiven = true;
                   a.viewportText = v;
               },
               "scene: the view (0)")
            ->type_name("INDEX")
            ->expected(0, 1)
            ->default_str("0");
        app.add_flag("--full", a.full, "scene: the output's full resolution");
        app.add_option("--time", a.time, "scene: the frame (the scene's time)")->type_name("FRAME");
    },
    camera};

} // namespace
} // namespace kovatool
