// kova alembic: reading Alembic archives (ls, info, dump) through the Alembic stand-in.
#include "platform/alembic/alembic.h"
#include "platform/alembic/walk.h"
#include "scene/alembic/alembic_samplers.h"
#include "tools/kova/command.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using namespace Alembic::AbcGeom;
using Alembic::AbcCoreFactory::IFactory;

// Implements three read-only commands over one archive or a stack of layered ones: a walk of the
// object tree, a summary of the archive and a listing of one object's properties. The option
// parser fills an argument struct, the archive is opened with a quiet policy, and results go to
// stdout as they are found. The tree walk and the property listing first separate a trailing
// object path from the file names, then look that object up from the top. Library exceptions
// raised after opening become one line on stderr and exit code 1, so output printed before an
// error stays visible.
const kovatool::Group kGroup{"alembic", "read Alembic archives (ls, info, dump)"};

// FILE... [OBJECT]: the last argument names an object when it starts with '/' and no file of
// that name exists (archives may be given by absolute paths).
struct Target {
    std::vector<std::string> files;
    std::string object = "/";
};

// For "a.abc /cube", with nothing on disk called /cube, the files become {a.abc} and the object
// "/cube". A single argument is kept as a file even when it starts with '/', so a non-empty
// argument list leaves at least one file.
Target split(const std::vector<std::string>& args) {
    Target t;
    t.files = args;
    std::error_code ignored;
    // The size test comes first because back() needs an element, and the emptiness test guards the
    // [0]. The error_code overload keeps exists() from throwing; if the lookup itself fails it
    // returns false, and the argument counts as an object path.
    if (t.files.size() > 1 && !t.files.back().empty() && t.files.back()[0] == '/' &&
        !std::filesystem::exists(t.files.back(), ignored)) {
        t.object = t.files.back();
        t.files.pop_back();
    }
    return t;
}

// Flushes stdout first so that lines already printed come before the message when both streams go
// to the same place. It returns 1 so that a command can report and leave in one statement.
int failure(const char* command, const std::string& file, const std::string& reason) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova alembic %s: %s: %s\n", command, file.c_str(), reason.c_str());
    return 1;
}

// Opens the files as one archive (several: layered); false with the reason printed.
bool open(const char* command, const Target& t, IArchive& archive, IFactory::CoreType& type) {
    IFactory factory;
    // With the quiet policy a file that can't be read shows up as an invalid archive, tested
    // below. The commands call this function outside their try blocks, so they depend on the
    // returned bool.
    factory.setPolicy(ErrorHandler::kQuietNoopPolicy);
    archive = factory.getArchive(t.files, type);
    if (!archive.valid()) {
        // Several files are reported as the first name followed by " ...". front() needs a
        // non-empty list, which the required options of the commands provide.
        failure(command, t.files.size() == 1 ? t.files[0] : t.files.front() + " ...",
                archive.getErrorText().empty() ? "cannot be read" : archive.getErrorText());
        return false;
    }
    return true;
}

// The object at a full path ("/a/b"), invalid when there is none.
IObject find(const IArchive& archive, const std::string& path) {
    IObject o = archive.getTop();
    // Starting at 1 skips the leading '/', so "/" runs no iteration and gives the top object. For
    // "/a/b" the loop takes "a" from 1 to 2, then "b" from 3 to 4, and stops at 5.
    size_t at = 1;
    while (o.valid() && at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        // Empty segments are skipped, so "/a//b" and "/a/" resolve like "/a/b" and "/a".
        if (end > at) {
            // The quiet policy makes a missing child an invalid object, which ends the loop and
            // reaches the caller as the result.
            o = IObject(o, path.substr(at, end - at), ErrorHandler::kQuietNoopPolicy);
        }
        at = end + 1;
    }
    return o;
}

const char* coreName(IFactory::CoreType type) {
    switch (type) {
    case IFactory::kOgawa:
        return "ogawa";
    case IFactory::kLayer:
        return "layered";
    case IFactory::kHDF5:
        return "hdf5";
    // Also covers kUnknown, the value the commands start with before the factory sets the type.
    default:
        return "unknown";
    }
}

struct ListArgs {
    // Files and the optional object path arrive in one list; split() tells them apart later.
    std::vector<std::string> args;
    bool digests = false;
};

int list(const ListArgs& a) {
    Target t = split(a.args);
    IArchive archive;
    IFactory::CoreType type = IFactory::kUnknown;
    if (!open("ls", t, archive, type)) {
        return 1;
    }
    // Lookup and traversal read the archive lazily enough that errors can still surface here,
    // after a successful open.
    try {
        IObject start = find(archive, t.object);
        if (!start.valid()) {
            return failure("ls", t.files[0], "no object " + t.object);
        }
        forEachObject(start, [&](const IObject& o) {
            std::string schema = o.getMetaData().get("schema");
            std::printf("%s %s", o.getFullName().c_str(), schema.empty() ? "-" : schema.c_str());
            if (a.digests) {
                Digest d;
                // The condition of ?: is evaluated completely before the chosen branch, so d is
                // filled before d.str() reads it.
                std::printf(" %s", o.getPropertiesHash(d) ? d.str().c_str() : "-");
            }
            if (o.isInstanceRoot()) {
                std::printf(" -> %s", o.instanceSourcePath().c_str());
            }
            std::printf("\n");
        });
    } catch (const Alembic::Util::Exception& e) {
        return failure("ls", t.files[0], e.what());
    }
    return 0;
}

const kovatool::Command<ListArgs> kList{
    "alembic ls", "the object tree of an archive",
    "Prints one line per object below OBJECT (default the top), parents before children:\n"
    "its full path and its \"schema\" metadata (\"-\" for none); with --digests also the\n"
    "object's property digest as 32 hex digits (\"-\" when the archive has none). An\n"
    "instance is followed by \"-> SOURCE\", its source's path. Several files are read as\n"
    "one layered archive.\n",
    [](CLI::App& app, ListArgs& a) {
        app.add_option("FILE... [OBJECT]", a.args, "archives, then an object path (/a/b)")
            ->required();
        app.add_flag("--digests", a.digests, "print each object's property digest");
    },
    list};

struct InfoArgs {
    std::vector<std::string> files;
};

// Unlike ls and dump, this doesn't call split(): each argument is a file, including one that
// starts with '/'.
int info(const InfoArgs& a) {
    Target t;
    t.files = a.files;
    IArchive archive;
    IFactory::CoreType type = IFactory::kUnknown;
    if (!open("info", t, archive, type)) {
        return 1;
    }
    try {
        std::printf("archive: %s\n", coreName(type));
        std::printf("library version: %d\n", archive.getLibraryVersion());
        std::printf("time samplings: %u\n", archive.getNumTimeSamplings());
        for (uint32_t i = 0; i < archive.getNumTimeSamplings(); ++i) {
            TimeSamplingPtr ts = archive.getTimeSampling(i);
            // This type hides the outer one, which holds the archive's kind and is already printed
            // by now.
            const TimeSamplingType& type = ts->getTimeSamplingType();
            const char* kind =
                type.isUniform() ? "uniform" : (type.isCyclic() ? "cyclic" : "acyclic");
            std::printf("ts %u: %s", i, kind);
            // An acyclic sampling has no repeating period, so only its stored times are printed.
            if (!type.isAcyclic()) {
                // Seventeen significant digits are enough to read back exactly the same double.
                std::printf(" time per cycle %.17g", type.getTimePerCycle());
            }
            std::printf(" times");
            for (double time : ts->getStoredTimes()) {
                std::printf(" %.17g", time);
            }
            std::printf(" (max samples %lld)\n",
                        static_cast<long long>(archive.getMaxNumSamplesForTimeSamplingIndex(i)));
        }
        size_t objects = 0;
        forEachObject(archive.getTop(), [&](const IObject&) { ++objects; });
        std::printf("objects: %zu\n", objects);
    } catch (const Alembic::Util::Exception& e) {
        return failure("info", t.files[0], e.what());
    }
    return 0;
}

const kovatool::Command<InfoArgs> kInfo{
    "alembic info", "an archive's kind, writer version, time samplings and size",
    "Prints the archive's kind (ogawa, layered), the writing library's version, the time\n"
    "samplings (uniform, cyclic or acyclic, time per cycle and stored times) and the number\n"
    "of objects.\n",
    [](CLI::App& app, InfoArgs& a) {
        app.add_option("FILE", a.files, "the archives (several: layered)")->required();
    },
    info};

struct DumpArgs {
    std::vector<std::string> args;
    bool values = false;
    // NaN stands for "no --time given", which leaves 0 and negative times usable as real values.
    // Test it with std::isnan, since NaN compares unequal even to itself.
    double time = std::numeric_limits<double>::quiet_NaN();
};

// At most 16 numbers (or strings) of an array property at time t through the geometry readers'
// samplers (blending the two samples around t); empty when no sampler takes its type.
std::vector<std::string> sampledValues(const ICompoundProperty& parent, const std::string& name,
                                       double t) {
    using namespace KUtils;
    std::vector<std::string> out;
    // Nine significant digits are enough to read back the same float.
    auto number = [&](float v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", v);
        out.push_back(text);
    };
    // Limits the printed numbers or strings, not the elements: a vector uses up three and a pair
    // two.
    constexpr size_t kMax = 16;
    CountedPtr<VectorSampler> vectors;
    CountedPtr<Vector2Sampler> pairs;
    CountedPtr<ScalarSampler> scalars;
    CountedPtr<StringSampler> strings;
    // The samplers are tried in turn and the first that accepts the property supplies all the
    // output. If none does, the list stays empty and dump prints no value line.
    if (createVectorSampler(0, t, parent, name.c_str(), true, vectors)) {
        // The size is tested once per vector, so the list can overshoot: five vectors give 15
        // numbers, and a sixth makes 18. The resize below cuts that back to 16.
        for (uint32_t i = 0; i < vectors->count() && out.size() < kMax; ++i) {
            const Vector v = vectors->sample(i);
            number(v.x);
            number(v.y);
            number(v.z);
        }
    } else if (createVector2Sampler(0, t, parent, name.c_str(), true, pairs)) {
        for (uint32_t i = 0; i < pairs->count() && out.size() < kMax; ++i) {
            number(pairs->sample(i).u);
            number(pairs->sample(i).v);
        }
    } else if (createScalarSampler(0, t, parent, name.c_str(), true, scalars)) {
        for (uint32_t i = 0; i < scalars->count() && out.size() < kMax; ++i) {
            number(scalars->sample(i));
        }
    } else if (createStringSampler(0, t, parent, name.c_str(), strings)) {
        for (uint32_t i = 0; i < strings->count() && out.size() < kMax; ++i) {
            out.push_back(strings->sample(i).c_str());
        }
    }
    if (out.size() > kMax) {
        out.resize(kMax);
    }
    return out;
}

int dump(const DumpArgs& a) {
    // Checked before any file is opened, because a time has no effect on the output without
    // --values.
    if (!std::isnan(a.time) && !a.values) {
        usageError("--time goes with --values");
    }
    Target t = split(a.args);
    IArchive archive;
    IFactory::CoreType type = IFactory::kUnknown;
    if (!open("dump", t, archive, type)) {
        return 1;
    }
    try {
        IObject o = find(archive, t.object);
        if (!o.valid()) {
            return failure("dump", t.files[0], "no object " + t.object);
        }
        std::printf("%s %s\n", o.getFullName().c_str(),
                    o.getMetaData().get("schema").empty() ? "-"
                                                          : o.getMetaData().get("schema").c_str());
        // The callback receives the compound that directly holds the property. The typed readers
        // below are therefore built from parent and the short h.getName(), while the full path is
        // only printed.
        forEachProperty(o.getProperties(), [&](const std::string& path, const PropertyHeader& h,
                                               const ICompoundProperty& parent) {
            if (h.isCompound()) {
                std::printf("%s compound\n", path.c_str());
                // Leaves the callback for this property only; a compound has no samples or element
                // type to print.
                return;
            }
            const DataType& d = h.getDataType();
            std::printf("%s %s %s[%d]", path.c_str(), h.isScalar() ? "scalar" : "array",
                        podShortName(d.getPod()).c_str(), d.getExtent());
            std::vector<std::string> values;
            if (h.isScalar()) {
                IScalarProperty p(parent, h.getName());
                std::printf(" samples=%zu ts=%u", p.getNumSamples(), p.getTimeSamplingIndex());
                // Sample 0 exists only when the count is above zero. Scalars show that sample even
                // when --time is given, since the time is applied to arrays alone.
                if (a.values && p.getNumSamples() > 0) {
                    values = scalarValuesText(p, 0, 16);
                }
            } else {
                IArrayProperty p(parent, h.getName());
                std::printf(" samples=%zu ts=%u", p.getNumSamples(), p.getTimeSamplingIndex());
                // An array without samples gets neither n= nor values, because both need a sample
                // to read.
                if (p.getNumSamples() > 0) {
                    Dimensions dims;
                    p.getDimensions(dims);
                    std::printf(" n=%llu", static_cast<unsigned long long>(dims.numPoints()));
                    if (a.values) {
                        // Without a time the stored elements of sample 0 are shown; with one, the
                        // result of the samplers. The n= printed before still counts sample 0,
                        // whatever the time.
                        values = std::isnan(a.time) ? arrayValuesText(p, 0, 16)
                                                    : sampledValues(parent, h.getName(), a.time);
                    }
                }
            }
            std::printf("\n");
            // Values were collected first so that the property's own line could be finished. They
            // follow on a second line, indented by three spaces plus the one before each value.
            if (!values.empty()) {
                std::printf("   ");
                for (const auto& v : values) {
                    std::printf(" %s", v.c_str());
                }
                std::printf("\n");
            }
        });
    } catch (const Alembic::Util::Exception& e) {
        return failure("dump", t.files[0], e.what());
    }
    return 0;
}

const kovatool::Command<DumpArgs> kDump{
    "alembic dump", "the properties of one object",
    "Prints the properties of OBJECT (default the top), one a line: the path inside the\n"
    "object's compound (.geom/P), the kind, POD[extent], samples=N, ts=I and, for an array\n"
    "with samples, n= the element count of sample 0. --values also prints sample 0's\n"
    "first values; with --time T an array's values are those the geometry readers take at\n"
    "T (seconds): the two samples around T blended, as floats (or strings).\n",
    [](CLI::App& app, DumpArgs& a) {
        app.add_option("FILE... [OBJECT]", a.args, "archives, then an object path (/a/b)")
            ->required();
        app.add_flag("--values", a.values, "print sample 0's first values");
        // When the option is absent a.time keeps its NaN, which dump() reads as "show the stored
        // sample".
        app.add_option("--time", a.time, "with --values: sample arrays at this time");
    },
    dump};

} // namespace

} // namespace kovatool
