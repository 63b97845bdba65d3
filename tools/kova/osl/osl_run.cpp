// kova osl run: a shader group from a group file (with its own closure table) executed once with
// the given globals; its symbols, its closure tree and the renderer-service calls printed.
#include "kovaosl/inspect.h"
#include "tools/kova/command.h"
#include "tools/kova/osl/osl_group_file.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kovatool {

namespace {

using OSL::Matrix44;
using OSL::ShaderGlobals;
using OSL::ustring;
using OSL::Vec3;

// Nine significant digits are enough to tell any two floats apart, so 0.1 prints as 0.100000001.
// The longest result fits the buffer easily.
std::string num(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
}

std::string vec(const Vec3& v) {
    return num(v.x) + " " + num(v.y) + " " + num(v.z);
}

std::string quoted(ustring s) {
    return "\"" + s.string() + "\"";
}

// The wrap modes are printed as their enum numbers, not as names.
std::string textureOptions(const OSL::TextureOpt& o) {
    return "swrap " + std::to_string(static_cast<int>(o.swrap)) + " twrap " +
           std::to_string(static_cast<int>(o.twrap)) + " swidth " + num(o.swidth) + " twidth " +
           num(o.twidth) + " fill " + num(o.fill);
}

// Every call a shader makes is printed as "services: CALL(ARGS)"; the answers are the base
// class's (nothing known, lookups zeroed).
class RecordingServices final : public OSL::RendererServices {
public:
    // Writes to stdout, like the symbols and the closure tree. Calls made while the group is being
    // built are printed too, ahead of those results.
    void say(const std::string& line) { std::printf("services: %s\n", line.c_str()); }

    bool get_matrix(ShaderGlobals* sg, Matrix44& m, ustring from) override {
        say("get_matrix(" + quoted(from) + ")");
        // The qualified name bypasses virtual dispatch; a plain get_matrix call would land here
        // again and never end. The other overrides forward in the same way.
        return RendererServices::get_matrix(sg, m, from);
    }
    bool get_matrix(ShaderGlobals* sg, Matrix44& m, OSL::TransformationPtr x) override {
        // Prints only whether the pointer is set, as an address could differ from run to run.
        say(std::string("get_matrix(transformation ") + (x ? "set" : "null") + ")");
        return RendererServices::get_matrix(sg, m, x);
    }
    bool get_inverse_matrix(ShaderGlobals* sg, Matrix44& m, ustring to) override {
        say("get_inverse_matrix(" + quoted(to) + ")");
        return RendererServices::get_inverse_matrix(sg, m, to);
    }
    bool get_inverse_matrix(ShaderGlobals* sg, Matrix44& m, OSL::TransformationPtr x) override {
        say(std::string("get_inverse_matrix(transformation ") + (x ? "set" : "null") + ")");
        return RendererServices::get_inverse_matrix(sg, m, x);
    }
    bool get_attribute(ShaderGlobals* sg, bool derivs, ustring object, OSL::TypeDesc type,
                       ustring name, void* val) override {
        say("get_attribute(" + quoted(object) + ", " + type.c_str() + ", " + quoted(name) + ")");
        return RendererServices::get_attribute(sg, derivs, object, type, name, val);
    }
    TextureHandle* get_texture_handle(ustring filename) override {
        say("get_texture_handle(" + quoted(filename) + ")");
        return RendererServices::get_texture_handle(filename);
    }
    bool texture(ustring filename, TextureHandle* handle, TexturePerthread* perthread,
                 OSL::TextureOpt& options, ShaderGlobals* sg, float s, float t, float dsdx,
                 float dtdx, float dsdy, float dtdy, int nchannels, float* result, float* drds,
                 float* drdt) override {
        // Printed before the base call, so the line shows the inputs and not the result. The
        // derivatives are passed on but don't appear in it.
        say("texture(" + quoted(filename) + ", " + textureOptions(options) + ", s " + num(s) +
            " t " + num(t) + ", channels " + std::to_string(nchannels) + ")");
        return RendererServices::texture(filename, handle, perthread, options, sg, s, t, dsdx, dtdx,
                                         dsdy, dtdy, nchannels, result, drds, drdt);
    }
    bool environment(ustring filename, TextureHandle* handle, TexturePerthread* perthread,
                     OSL::TextureOpt& options, ShaderGlobals* sg, const Vec3& R, const Vec3& dRdx,
                     const Vec3& dRdy, int nchannels, float* result, float* drds,
                     float* drdt) override {
        say("environment(" + quoted(filename) + ", " + textureOptions(options) + ", R " + vec(R) +
            ", channels " + std::to_string(nchannels) + ")");
        return RendererServices::environment(filename, handle, perthread, options, sg, R, dRdx,
                                             dRdy, nchannels, result, drds, drdt);
    }
    bool get_texture_info(ShaderGlobals* sg, ustring filename, TextureHandle* handle, int subimage,
                          ustring dataname, OSL::TypeDesc type, void* data) override {
        say("get_texture_info(" + quoted(filename) + ", " + quoted(dataname) + ", " + type.c_str() +
            ")");
        return RendererServices::get_texture_info(sg, filename, handle, subimage, dataname, type,
                                                  data);
    }
    bool trace(OSL::TraceOpt& options, ShaderGlobals* sg, const Vec3& P, const Vec3& dPdx,
               const Vec3& dPdy, const Vec3& R, const Vec3& dRdx, const Vec3& dRdy) override {
        say("trace(mindist " + num(options.mindist) + " maxdist " + num(options.maxdist) + ", P " +
            vec(P) + ", R " + vec(R) + ")");
        return RendererServices::trace(options, sg, P, dPdx, dPdy, R, dRdx, dRdy);
    }
};

// Describes where a value lies in ShaderGlobals and how it is written; setGlobal trusts it without
// a further type check, so offset and count must match the real member.
struct Field {
    const char* name;
    size_t offset;
    int count; // floats; 0: an int
};

// Only the fields listed here can be set from the command line; pointer members such as Ci have no
// entry. A new int field needs a count of 0, as 1 would store a float's bits in it.
const Field kFields[] = {
    {"P", offsetof(ShaderGlobals, P), 3},
    {"dPdx", offsetof(ShaderGlobals, dPdx), 3},
    {"dPdy", offsetof(ShaderGlobals, dPdy), 3},
    {"dPdz", offsetof(ShaderGlobals, dPdz), 3},
    {"I", offsetof(ShaderGlobals, I), 3},
    {"dIdx", offsetof(ShaderGlobals, dIdx), 3},
    {"dIdy", offsetof(ShaderGlobals, dIdy), 3},
    {"N", offsetof(ShaderGlobals, N), 3},
    {"Ng", offsetof(ShaderGlobals, Ng), 3},
    {"u", offsetof(ShaderGlobals, u), 1},
    {"dudx", offsetof(ShaderGlobals, dudx), 1},
    {"dudy", offsetof(ShaderGlobals, dudy), 1},
    {"v", offsetof(ShaderGlobals, v), 1},
    {"dvdx", offsetof(ShaderGlobals, dvdx), 1},
    {"dvdy", offsetof(ShaderGlobals, dvdy), 1},
    {"dPdu", offsetof(ShaderGlobals, dPdu), 3},
    {"dPdv", offsetof(ShaderGlobals, dPdv), 3},
    {"time", offsetof(ShaderGlobals, time), 1},
    {"dtime", offsetof(ShaderGlobals, dtime), 1},
    {"dPdtime", offsetof(ShaderGlobals, dPdtime), 3},
    {"Ps", offsetof(ShaderGlobals, Ps), 3},
    {"dPsdx", offsetof(ShaderGlobals, dPsdx), 3},
    {"dPsdy", offsetof(ShaderGlobals, dPsdy), 3},
    {"surfacearea", offsetof(ShaderGlobals, surfacearea), 1},
    {"raytype", offsetof(ShaderGlobals, raytype), 0},
    {"flipHandedness", offsetof(ShaderGlobals, flipHandedness), 0},
    {"backfacing", offsetof(ShaderGlobals, backfacing), 0},
};

// NAME=V[,V,V] into the globals.
void setGlobal(ShaderGlobals& sg, const std::string& spec) {
    // Without a '=', name becomes the whole text; the test after the search refuses that case, so
    // eq + 1 is not used with npos.
    const size_t eq = spec.find('=');
    const std::string name = spec.substr(0, eq);
    const Field* field = nullptr;
    for (const Field& f : kFields) {
        if (name == f.name) {
            field = &f;
        }
    }
    // The lines below dereference field, so they rely on usageError not returning.
    if (eq == std::string::npos || field == nullptr) {
        usageError("--globals expects NAME=V[,V,V] with a field of the shading globals, not '" +
                   spec + "'");
    }
    std::vector<std::string> items;
    std::string rest = spec.substr(eq + 1);
    size_t start = 0;
    while (true) {
        const size_t comma = rest.find(',', start);
        // For the last piece comma is npos, and the huge length makes substr take the rest. "1,,3"
        // gives an empty middle item and "u=" a single empty one; both are refused further down.
        items.push_back(rest.substr(start, comma - start));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // An int field has count 0 but still takes one value.
    const size_t want = field->count == 0 ? 1 : static_cast<size_t>(field->count);
    if (items.size() != want) {
        usageError("--globals " + name + " expects " + std::to_string(want) + " values");
    }
    auto* at = reinterpret_cast<std::byte*>(&sg) + field->offset;
    for (size_t i = 0; i < items.size(); ++i) {
        char* end = nullptr;
        const char* text = items[i].c_str();
        if (field->count == 0) {
            const long v = std::strtol(text, &end, 10);
            // The empty test is needed because strtol stops at once on "" and leaves *end at the
            // NUL, which would pass as 0. A leftover such as the "x" in "1x" is caught by *end,
            // and the range test comes before the cast.
            if (items[i].empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
                usageError("--globals " + name + " expects a whole number");
            }
            const int iv = static_cast<int>(v);
            std::memcpy(at, &iv, sizeof iv);
        } else {
            const float v = std::strtof(text, &end);
            // strtof accepts "nan" and "inf" and turns 1e39 into infinity, so isfinite refuses all
            // three.
            if (items[i].empty() || *end != '\0' || !std::isfinite(v)) {
                usageError("--globals " + name + " expects numbers");
            }
            // Items go to consecutive floats: for P=1,2,3 the 3 lands 8 bytes after the field's
            // start.
            std::memcpy(at + i * sizeof(float), &v, sizeof v);
        }
    }
}

struct RunArgs {
    std::string file;
    std::vector<std::string> globals;
    std::vector<std::string> print;
    bool closures = false;
    std::string services;
};

// Returns 0 only if the group was built and ran, each asked symbol was found and no error was
// reported; warnings don't change the result.
int runRun(const RunArgs& args) {
    if (!args.services.empty() && args.services != "recording") {
        usageError("--services expects \"recording\"");
    }
    // The braces zero every field, so globals not named on the command line stay zero. If a name
    // is given twice, the later value wins.
    ShaderGlobals sg{};
    for (const std::string& g : args.globals) {
        setGlobal(sg, g);
    }
    // The shading system keeps pointers to both objects, so they are declared before it and thus
    // destroyed after it.
    RecordingServices recording;
    CountingHandler handler;
    OSL::ShadingSystem ss(args.services.empty() ? nullptr : &recording, nullptr, &handler);
    GroupFile file;
    OSL::ShaderGroupRef group;
    if (!buildGroupFromFile(ss, handler, args.file, true, file, group)) {
        return 1;
    }
    OSL::PerThreadInfo* ti = ss.create_thread_info();
    OSL::ShadingContext* ctx = ss.get_context(ti, nullptr);
    // Fills sg as it runs, including the closure tree in Ci that is printed below.
    const bool ran = ss.execute(ctx, *group, sg, true);
    bool found = true;
    for (const std::string& name : args.print) {
        std::string line;
        if (symbolLine(ss, *ctx, *group, name, false, line)) {
            std::printf("%s\n", line.c_str());
        } else {
            // A missing symbol doesn't stop the loop: the remaining ones are still printed, and
            // only the exit code tells.
            found = false;
        }
    }
    if (args.closures) {
        // Must come before the context is released, since the closure tree lives in the context's
        // memory; the symbol values read above depend on it too.
        std::printf("Ci %s\n", kovaosl::closureText(sg.Ci).c_str());
    }
    // The context goes back first because it was obtained from this thread info.
    ss.release_context(ctx);
    ss.destroy_thread_info(ti);
    return ran && found && handler.errors == 0 ? 0 : 1;
}

// The closure list format shown in the help is what readClosures accepts, so a change there must
// be repeated here.
const Command<RunArgs> kRunCommand{
    "osl run", "execute a shader group at one shading point",
    "Builds the group of GROUP.json as `kova osl group` does (its optional \"closures\" list,\n"
    "[{\"name\", \"id\", \"params\": [[TYPE, OFFSET, KEY or null], ...], \"size\", \"align\"}], "
    "is\n"
    "registered first), executes it once with the globals set by --globals NAME=V[,V,V] (the\n"
    "fields of the shading globals, zero otherwise) and prints each --print SYMBOL; --closures\n"
    "prints Ci as one line (add(A, B), mul(R G B, X), NAME#ID(w R G B; positional...; key\n"
    "value...)); --services recording prints every renderer-service call.\n",
    [](CLI::App& app, RunArgs& args) {
        app.add_option("GROUP", args.file, "the group file")->required();
        app.add_option("--globals", args.globals, "set one field of the shading globals")
            ->type_name("NAME=V[,V,V]");
        // Each use adds to the vector, and runRun prints the symbols in the order given.
        app.add_option("--print", args.print, "a symbol to print")->type_name("SYMBOL");
        app.add_flag("--closures", args.closures, "print the closure tree left in Ci");
        app.add_option("--services", args.services, "recording: print the service calls")
            ->type_name("recording");
    },
    runRun};

} // namespace

} // namespace kovatool
