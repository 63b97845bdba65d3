// kova alembic xform: the world transform of an object at a time, as the geometry sources
// compute it.
#include "platform/alembic/alembic.h"
#include "scene/alembic/alembic_voxel.h"
#include "tools/kova/command.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace Alembic::AbcGeom;
using Alembic::AbcCoreFactory::IFactory;

// Prints the world transform of one object at a time, followed by the transforms that went into
// it. The last argument is the object path and the others are archives. After finding the object,
// the code climbs its parents to collect the transforms, nearest first, and hands that list to the
// readers' composing function, which also records the steps. Failures to open, find or read give a
// message and exit code 1.
struct XformArgs {
    std::vector<std::string> args;
    double time = 0.0;
};

int fail(const std::string& what, const std::string& reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova alembic xform: %s: %s\n", what.c_str(), reason.c_str());
    return 1;
}

int xform(const XformArgs& a) {
    // Ensures one file besides the object, so files[0] in the error messages exists.
    if (a.args.size() < 2) {
        usageError("give FILE... and then OBJECT");
    }
    std::vector<std::string> files(a.args.begin(), a.args.end() - 1);
    const std::string path = a.args.back();
    if (path.empty() || path[0] != '/') {
        usageError("the object is a full path (/a/b), not \"" + path + "\"");
    }
    IFactory factory;
    factory.setPolicy(ErrorHandler::kQuietNoopPolicy);
    IFactory::CoreType type = IFactory::kUnknown;
    const IArchive archive = factory.getArchive(files, type);
    if (!archive.valid()) {
        return fail(files[0],
                    archive.getErrorText().empty() ? "cannot be read" : archive.getErrorText());
    }
    try {
        IObject object = archive.getTop();
        // Skips the leading '/', so "/" keeps the top object; empty segments are passed over and a
        // missing child ends the loop as an invalid object.
        size_t at = 1;
        while (object.valid() && at < path.size()) {
            size_t end = path.find('/', at);
            end = end == std::string::npos ? path.size() : end;
            if (end > at) {
                object = IObject(object, path.substr(at, end - at), ErrorHandler::kQuietNoopPolicy);
            }
            at = end + 1;
        }
        if (!object.valid()) {
            return fail(files[0], "no object " + path);
        }
        // The object itself when it is a transform, then its ancestors, nearest first.
        std::vector<IXform> xforms;
        // The climb ends when the top's parent comes back invalid. If /a and /a/b are both
        // transforms, asking for /a/b collects b, then a.
        for (IObject o = object; o.valid(); o = o.getParent()) {
            // Other kinds of object, such as a mesh, add nothing to the list, but the climb goes
            // on through them.
            if (IXform::matches(o.getMetaData(), kStrictMatching)) {
                // Wraps the object already in hand instead of looking up a child by name.
                xforms.emplace_back(o, kWrapExisting);
            }
        }
        std::vector<KUtils::TransformStep> steps;
        // The order matters, since the composition works from the object outwards. The steps it
        // fills in can be fewer than xforms, as it may stop early or leave some out.
        const KUtils::TraceTransform t = KUtils::composeWorldTransform(xforms, 0, a.time, &steps);
        // A pure translation by (5, 0, 0) prints the rows "1 0 0", "0 1 0" and "0 0 1", then the
        // offset "5 0 0".
        for (const KUtils::Vector& row : t.m.m) {
            std::printf("%.7g %.7g %.7g\n", row.x, row.y, row.z);
        }
        // The offset gets more digits than the axes, so that small differences far from the origin
        // remain visible.
        std::printf("%.15g %.15g %.15g\n", t.offset.x, t.offset.y, t.offset.z);
        for (const KUtils::TransformStep& s : steps) {
            std::printf("%s inherits: %s%s\n", s.fullName.c_str(), s.inherits ? "yes" : "no",
                        s.blended ? " (blended)" : "");
        }
    } catch (const Alembic::Util::Exception& e) {
        return fail(files[0], e.what());
    }
    return 0;
}

const kovatool::Command<XformArgs> kXform{
    "alembic xform", "the world transform of an object at a time",
    "Prints the object-to-world transform of OBJECT at --time T (seconds) as the geometry\n"
    "readers compute it: its own transform when it is an xform, then its ancestors', each\n"
    "blended between the two samples around T (on the time sampling of its \".inherits\").\n"
    "Four rows: the images of the x, y and z axes, then the offset (a point p maps to\n"
    "p.x row0 + p.y row1 + p.z row2 + offset). Then one line per transform walked, nearest\n"
    "first: its path, \"inherits: yes\" or \"no\" (the walk stops after a \"no\") and\n"
    "\"(blended)\" when two samples were mixed. Transforms without samples are left out.\n",
    [](CLI::App& app, XformArgs& a) {
        app.add_option("FILE... OBJECT", a.args, "archives (several: layered), then /a/b")
            ->required();
        app.add_option("--time", a.time, "the time in seconds (default 0)");
    },
    xform};

} // namespace

} // namespace kovatool
