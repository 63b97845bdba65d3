// kova alembic select: which samples of a property a render time reads, as the geometry
// readers select them.
#include "platform/alembic/alembic.h"
#include "scene/alembic/sample_selection.h"
#include "tools/kova/command.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace Alembic::AbcGeom;
using Alembic::AbcCoreFactory::IFactory;

// Shows which two samples, and what weight, the readers' selection code gives for one property at
// one time. The arguments are cut by position into files, an object path and a property path; the
// object is found from the top, then the property through its nested compounds. Only the
// property's time sampling and sample count go into the selection, so no sample values are read.
// Bad paths and library exceptions end in a message and exit code 1.
struct SelectArgs {
    std::vector<std::string> args;
    double time = 0.0;
    bool nearest = false;
    bool interpolate = false;
};

// The flush keeps earlier output ahead of the error; the returned 1 becomes the command's exit
// code.
int fail(const std::string& what, const std::string& reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova alembic select: %s: %s\n", what.c_str(), reason.c_str());
    return 1;
}

// Splits at '/' and drops empty pieces: "/a//b" gives {a, b}, while "" and "/" give an empty list.
// It serves both object and property paths, so a leading '/' makes no difference.
std::vector<std::string> parts(const std::string& path) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        end = end == std::string::npos ? path.size() : end;
        if (end > at) {
            out.push_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    return out;
}

int select(const SelectArgs& a) {
    // Three is the minimum: one file, the object and the property. This also keeps the end() - 2
    // and size() - 2 below in range.
    if (a.args.size() < 3) {
        usageError("give FILE..., then OBJECT and PROPERTY");
    }
    // Everything before the last two arguments is a file, so "a.abc b.abc /x .geom/P" layers a.abc
    // and b.abc.
    const std::vector<std::string> files(a.args.begin(), a.args.end() - 2);
    const std::string objectPath = a.args[a.args.size() - 2];
    const std::string propertyPath = a.args.back();
    if (objectPath.empty() || objectPath[0] != '/') {
        usageError("the object is a full path (/a/b), not \"" + objectPath + "\"");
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
        // The path "/" has no parts, which leaves the top object selected.
        for (const std::string& name : parts(objectPath)) {
            object = IObject(object, name, ErrorHandler::kQuietNoopPolicy);
            if (!object.valid()) {
                return fail(files[0], "no object " + objectPath);
            }
        }
        const std::vector<std::string> names = parts(propertyPath);
        // The code below calls names.back(), which needs at least one name.
        if (names.empty()) {
            usageError("give a property path (.geom/P)");
        }
        ICompoundProperty parent = object.getProperties();
        // Stops before the last name, which is the property itself: for ".geom/P" the loop enters
        // .geom and leaves P. Writing i + 1 < size() avoids an unsigned subtraction.
        for (size_t i = 0; i + 1 < names.size(); ++i) {
            // Looking at the header first turns a missing or non-compound name into a clear
            // message, before a reader is constructed on it.
            const PropertyHeader* h = parent.getPropertyHeader(names[i]);
            if (!h || !h->isCompound()) {
                return fail(files[0], "no compound " + names[i] + " in " + objectPath);
            }
            parent = ICompoundProperty(parent, names[i]);
        }
        const PropertyHeader* h = parent.getPropertyHeader(names.back());
        if (!h || h->isCompound()) {
            return fail(files[0],
                        "no scalar or array property " + propertyPath + " in " + objectPath);
        }
        TimeSamplingPtr ts;
        size_t n = 0;
        // Arrays and scalars need different reader classes, but both supply the same two things
        // the selection uses.
        if (h->isArray()) {
            const IArrayProperty p(parent, names.back());
            ts = p.getTimeSampling();
            n = p.getNumSamples();
        } else {
            const IScalarProperty p(parent, names.back());
            ts = p.getTimeSampling();
            n = p.getNumSamples();
        }
        const int32_t mode = a.nearest ? KUtils::kTimeModeNearest : 0;
        const KUtils::SampleSelection s =
            KUtils::selectSamples(mode, a.time, a.interpolate, *ts, int64_t(n));
        // With no samples the indices are resolved as if there were one, so getIndex() isn't given
        // a count of 0. selectSamples() above still receives the real n.
        const index_t count = index_t(n > 0 ? n : 1);
        // The selection holds selectors rather than numbers; getIndex() turns them into sample
        // indices on this time sampling.
        std::printf("first: %lld\n", static_cast<long long>(s.first.getIndex(ts, count)));
        std::printf("second: %lld\n", static_cast<long long>(s.second.getIndex(ts, count)));
        std::printf("weight: %.9g\n", s.weight);
    } catch (const Alembic::Util::Exception& e) {
        return fail(files[0], e.what());
    }
    return 0;
}

const kovatool::Command<SelectArgs> kSelect{
    "alembic select", "the samples of a property that a time reads",
    "Prints which samples of PROPERTY (a path inside OBJECT's properties, .geom/P) the\n"
    "geometry readers take at --time T (seconds) on that property's time sampling and sample\n"
    "count: \"first: I\", \"second: J\" and \"weight: W\". Bracketing by default (the two\n"
    "samples around T; W the blend toward the second with --interpolate, else the signed\n"
    "time offset from the sample read); --nearest takes the nearest sample, W its offset.\n",
    [](CLI::App& app, SelectArgs& a) {
        app.add_option("FILE... OBJECT PROPERTY", a.args,
                       "archives (several: layered), then /a/b and .geom/P")
            ->required();
        app.add_option("--time", a.time, "the time in seconds (default 0)");
        app.add_flag("--nearest", a.nearest, "select the nearest sample (time mode 1)");
        app.add_flag("--interpolate", a.interpolate, "select as a reader that blends");
    },
    select};

} // namespace

} // namespace kovatool
