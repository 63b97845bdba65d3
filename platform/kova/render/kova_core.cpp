/*
 * Serves a render core's plug-in, parameter and message calls and writes what happens as text
 * lines through KovaCore::record. A module gets the factory from queryInterface, makes plug-ins
 * and parameters with it, and attaches parameters through a plug-in's PluginParameterList. The
 * core frees both kinds of object in its destructor: plug-ins are held in plugins_, parameters in
 * owned_. Factory-made parameters record each set as it arrives, while other owned parameters are
 * described as text and compared with their previous text in readFrame.
 */
#include "platform/kova/render/kova_core.h"
#include "platform/kova/render/material_library_plugin.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <variant>

namespace KUtils {

namespace {

// Bounds the element reads in describe. A count above it, such as 2000000, is printed as a number
// and no element is read.
constexpr int kMaxListRead = 1000000;

// Formats in two passes: the first measures the text, the second writes it. The measuring pass
// works on a copy because vsnprintf uses up a va_list, and args is still needed afterwards. The
// second pass is given n + 1 bytes because vsnprintf also writes the terminator, which lands on
// the string's own. A formatting error (negative n) or an empty result gives an empty string.
std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) {
        std::vsnprintf(out.data(), size_t(n) + 1, format, args);
    }
    return out;
}

// Nine significant digits are enough to tell any two different floats apart, so 0.1f prints as
// 0.100000001 while 1 stays "1". Doubles that differ only beyond the ninth digit print the same.
std::string num(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// The cast matches the %llX format and makes negative ids print as their two's complement bits: -1
// gives 0xFFFFFFFFFFFFFFFF.
std::string hex(int64_t v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

// A text in double quotes with C escapes.
std::string cquote(const char* s) {
    // Null gives a bare dash without quotes, so it stays distinct from an empty text, which gives
    // a pair of quotes.
    if (!s) {
        return "-";
    }
    std::string out = "\"";
    // Bytes are read as unsigned so that those from 0x80 up are not taken for control characters.
    // They pass through unchanged, which keeps UTF-8 text whole.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        switch (*p) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (*p < 0x20 || *p == 0x7F) {
                char buf[8];
                // Three digits are written even for small values, because a C octal escape ends
                // after three. Byte 1 followed by the character 2 gives \0012, which can't be
                // misread as one longer escape.
                std::snprintf(buf, sizeof buf, "\\%03o", *p);
                out += buf;
            } else {
                out += char(*p);
            }
        }
    }
    return out + "\"";
}

std::string vec(const Vector& v) {
    return num(v.x) + " " + num(v.y) + " " + num(v.z);
}

std::string transformText(const TraceTransform& t) {
    return "transform [" + vec(t.m.m[0]) + "] [" + vec(t.m.m[1]) + "] [" + vec(t.m.m[2]) + "] [" +
           num(t.offset.x) + " " + num(t.offset.y) + " " + num(t.offset.z) + "]";
}

// A plug-in the factory made: it answers its parameter list.
class RecordedPlugin : public PluginBase {
public:
    // The list gets the plug-in's number so that its records can name the plug-in. It is a member,
    // so the pointer getInterface returns lives as long as the plug-in.
    RecordedPlugin(KovaCore* core, int number) : list_(core, this, number) {}
    PluginInterface* getInterface(int64_t id) override {
        return id == PluginParameterList::kId ? &list_ : PluginBase::getInterface(id);
    }

private:
    PluginParameterList list_;
};

// A parameter the factory makes: its values stored per element and time, set through its
// settable interface, each set recorded.
class HandleParam : public KovaPluginParameter {
public:
    // The kind is fixed at construction and names the variant alternative that every stored value
    // holds. The getters compare kind_ before std::get, which would throw on another alternative.
    enum Kind { Int, Bool, Float, Col, Xform, Str, Plug };
    using Value = std::variant<int, bool, float, Color, TraceTransform, std::string,
                               std::pair<PluginBase*, std::string>>;

    HandleParam(KovaCore* core, const char* name, Kind kind, Value initial)
        : core_(core), name_(name ? name : ""), kind_(kind), settable_(this) {
        // The initial value goes in for element 0 at time 0. Entries are not removed later, so
        // at() finds a value for element 0 at any time, while an element that was never set gives
        // null and the getters fall back to a default.
        values_[{0, 0.0}] = std::move(initial);
    }
    const char* getName() override { return name_.c_str(); }
    PluginInterface* getInterface(int64_t id) override {
        return id == kSettableParamInterfaceId ? &settable_ : PluginBase::getInterface(id);
    }
    // Transforms and strings both report the unspecified type, so describe switches on kind() for
    // these parameters instead of on this result.
    int getType() override {
        switch (kind_) {
        case Int:
        case Bool:
            return kParamTypeInt;
        case Float:
            return kParamTypeFloat;
        case Col:
            return kParamTypeColor;
        case Plug:
            return kParamTypePlugin;
        default:
            return kParamTypeUnspecified;
        }
    }
    int getInt(int index, double time) override {
        const Value* v = at(index, time);
        // A bool is stored as its own alternative but read as 0 or 1, which is also how getBool
        // gets its answer. Other kinds give 0 with no conversion: a float parameter holding 2.5
        // reads as 0 here.
        return v && kind_ == Int ? std::get<int>(*v) : v && kind_ == Bool ? std::get<bool>(*v) : 0;
    }
    int getBool(int index, double time) override { return getInt(index, time) != 0; }
    float getFloat(int index, double time) override {
        const Value* v = at(index, time);
        return v && kind_ == Float ? std::get<float>(*v) : 0.0f;
    }
    double getDouble(int index, double time) override { return getFloat(index, time); }
    Color getColor(int index, double time) override {
        const Value* v = at(index, time);
        return v && kind_ == Col ? std::get<Color>(*v) : Color();
    }
    TraceTransform getTransform(int index, double time) override {
        const Value* v = at(index, time);
        return v && kind_ == Xform ? std::get<TraceTransform>(*v) : TraceTransform();
    }
    const char* getString(int index, double time) override {
        const Value* v = at(index, time);
        // The pointer refers to the stored string itself, so it holds only until the same element
        // and time are set again or the parameter is deleted.
        return v && kind_ == Str ? std::get<std::string>(*v).c_str() : nullptr;
    }
    PluginBase* getPlugin(int index, double time, const char** output) override {
        const Value* v = at(index, time);
        if (!v || kind_ != Plug) {
            return nullptr;
        }
        const auto& p = std::get<std::pair<PluginBase*, std::string>>(*v);
        if (output) {
            *output = p.second.empty() ? nullptr : p.second.c_str();
        }
        return p.first;
    }
    Kind kind() const { return kind_; }

    // The value stored for the element at the greatest time not after t, else its earliest.
    const Value* at(int index, double t) const {
        // With values at times 0 and 2, a read at 1 gives the one from 0, a read at 5 the one from
        // 2, and a read at -1 falls back to the one from 0. Nothing is interpolated.
        const Value* best = nullptr;
        double bestTime = 0;
        const Value* earliest = nullptr;
        for (const auto& [key, v] : values_) {
            if (key.first != index) {
                continue;
            }
            // The map sorts by element and then by time, so the first match for an element is its
            // earliest value.
            if (!earliest) {
                earliest = &v;
            }
            if (key.second <= t && (!best || key.second >= bestTime)) {
                best = &v;
                bestTime = key.second;
            }
        }
        return best ? best : earliest;
    }

    // All setters end here. The text is built by the caller from the same value, since v is moved
    // into the map before the line is recorded.
    void set(Kind kind, const char* kindName, Value v, const std::string& text, int index,
             double time) {
        std::string line = "set " + cquote(name_.c_str()) + " plugin " + attachedTo() +
                           " element " + std::to_string(index) + " time " + num(time);
        // A set of the wrong kind or with a negative element leaves the values alone but is still
        // recorded, with the kind that was tried. This check keeps every stored value in the
        // alternative kind_ names, which the getters rely on.
        if (kind != kind_ || index < 0) {
            core_->record(line + " ignored (" + kindName + ")");
            return;
        }
        // A second set for the same element and time replaces the first, while a new time adds an
        // entry beside the older ones.
        values_[{index, time}] = std::move(v);
        core_->record(line + " " + text +
                      (core_->timeConversionDepth > 0 ? " timeconversion" : ""));
    }
    std::string attachedTo() const {
        return attached.empty() ? "-" : std::to_string(attached.front());
    }
    // setParameter appends one number per attachment. attachedTo reports the first, so a parameter
    // shared by plug-ins 2 and 5, attached in that order, is recorded under 2.
    std::vector<int> attached; // plug-in numbers

private:
    // Turns each typed setter into a call of HandleParam::set with the kind, the value and its
    // text. It is a member of the parameter it points to, so owner_ stays valid as long as this
    // object exists.
    class Settable : public KovaSettableParamInterface {
    public:
        explicit Settable(HandleParam* owner) : owner_(owner) {}
        PluginBase* getPlugin() const override { return owner_; }
        void setInt(int v, int index, double time) override {
            owner_->set(Int, "int", v, "int " + std::to_string(v), index, time);
        }
        void setBool(bool v, int index, double time) override {
            owner_->set(Bool, "bool", v, std::string("bool ") + (v ? "1" : "0"), index, time);
        }
        void setFloat(float v, int index, double time) override {
            owner_->set(Float, "float", v, "float " + num(v), index, time);
        }
        void setColor(const Color& v, int index, double time) override {
            owner_->set(Col, "color", v,
                        "color (" + num(v.r) + " " + num(v.g) + " " + num(v.b) + ")", index, time);
        }
        void setTransform(const TraceTransform& v, int index, double time) override {
            owner_->set(Xform, "transform", v, transformText(v), index, time);
        }
        void setString(const char* v, int index, double time) override {
            // Null is stored and recorded as an empty text, so the record shows a pair of quotes
            // and not the dash cquote gives for null.
            owner_->set(Str, "string", std::string(v ? v : ""), "string " + cquote(v ? v : ""),
                        index, time);
        }
        void setPlugin(PluginBase* p, int index, double time) override {
            owner_->set(Plug, "plugin", std::make_pair(p, std::string()),
                        owner_->core_->describePlugin(p, nullptr), index, time);
        }

    private:
        HandleParam* owner_;
    };

    KovaCore* core_;
    std::string name_;
    Kind kind_;
    Settable settable_;
    std::map<std::pair<int, double>, Value> values_;
};

} // namespace

void ShaderSource::printf(const char* format, ...) {
    va_list a;
    va_start(a, format);
    text_ += vformat(format, a);
    va_end(a);
}

// The text is formatted before the lock is taken, so the mutex is held just for the record call.
// Lines from here, error, report and abortRender do not go through logLine, so its limit per
// format does not apply to them.
void RecordingMessageSink::info(const char* format, ...) {
    va_list a;
    va_start(a, format);
    const std::string line = "sink info " + cquote(vformat(format, a).c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    core_->record(line);
    va_end(a);
}

void RecordingMessageSink::error(const char* format, ...) {
    va_list a;
    va_start(a, format);
    const std::string line = "sink error " + cquote(vformat(format, a).c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    core_->record(line);
    va_end(a);
}

void RecordingMessageSink::report(const char* format, ...) {
    va_list a;
    va_start(a, format);
    const std::string line = "sink report " + cquote(vformat(format, a).c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    core_->record(line);
    va_end(a);
}

void RecordingMessageSink::abortRender(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    core_->record("sink abort " + std::to_string(code));
}

// Counts by format string, not by finished text: one format used with a hundred different names
// shares a single counter. message and levelMessage share the counters too, whatever the level or
// code.
void RecordingMessageSink::logLine(const char* format, std::string recorded, std::string logged) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = format ? format : "";
    auto it = std::find_if(formats_.begin(), formats_.end(),
                           [&](const auto& f) { return f.first == key; });
    if (it == formats_.end()) {
        formats_.emplace_back(key, 0);
        // The iterator was end() and emplace_back may invalidate it, so it is taken again for the
        // new entry.
        it = formats_.end() - 1;
    }
    // The counter keeps rising past the limit, because endRenderLog works out from it how many
    // lines were left out.
    if (++it->second > kLinesPerFormat) {
        return; // counted: a material that reports per occurrence stays bounded
    }
    core_->record(std::move(recorded));
    log_.push_back(std::move(logged));
}

void RecordingMessageSink::message(const char* format, ...) {
    va_list a;
    va_start(a, format);
    const std::string text = cquote(vformat(format, a).c_str());
    va_end(a);
    logLine(format, "sink message " + text, "renderlog " + text);
}

void RecordingMessageSink::levelMessage(int level, int code, const char* format, ...) {
    va_list a;
    va_start(a, format);
    const std::string text = cquote(vformat(format, a).c_str());
    va_end(a);
    const std::string head = "level " + std::to_string(level) + " code " + std::to_string(code);
    logLine(format, "sink " + head + " " + text, "renderlog " + head + " " + text);
}

std::vector<std::string> RecordingMessageSink::renderLog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

// Hands over the log and resets it for the next render. For each format that passed the limit it
// adds a line with the excess, so a count of kLinesPerFormat + 5 gives "5 more:" and the raw
// format string.
std::vector<std::string> RecordingMessageSink::endRenderLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out = std::move(log_);
    for (const auto& [format, count] : formats_) {
        if (count > kLinesPerFormat) {
            out.push_back(
                "renderlog " +
                cquote((std::to_string(count - kLinesPerFormat) + " more: " + format).c_str()));
        }
    }
    // A moved-from vector has an unspecified content, so it is cleared before reuse. Clearing the
    // counters gives each format its full allowance again.
    log_.clear();
    formats_.clear();
    return out;
}

void* RenderHost::getInterfaceByID(int64_t id) {
    const bool answered = id == kRenderChannelTableId;
    core_->record("core query " + hex(id) + (answered ? " answered" : " none"));
    return answered ? &channels : nullptr;
}

// Subtracts the configured scene offset from the fourth row, which holds the translation; the
// other three rows stay as they are. With an offset of 100 0 0, a fourth row of 150 0 0 becomes 50
// 0 0. The time has no effect.
void SceneOffsetService::applyParentTransform(float rows[4][3], double time) {
    const float* o = core_->config().sceneOffset;
    for (int i = 0; i < 3; ++i) {
        rows[3][i] -= o[i];
    }
}

bool PluginParameterList::setParameter(PluginBase* parameter) {
    // The core takes over a parameter it does not hold yet. An object with a plug-in number is
    // left out because the destructor deletes it through plugins_, and owning it as well would
    // delete it twice.
    if (parameter && !core_->owns(parameter) && !core_->pluginNumber(parameter)) {
        core_->own(parameter);
    }
    // Null is stored and recorded like any other entry, so readers of parameters() must expect
    // null pointers.
    params_.push_back(parameter);
    if (auto* h = dynamic_cast<HandleParam*>(parameter)) {
        h->attached.push_back(number_);
    }
    core_->record("plugin " + std::to_string(number_) + " param " + core_->describe(parameter));
    return true;
}

PluginBase* PluginFactory::createPlugin(int64_t type, const char* name) {
    const std::string label = std::to_string(type) + " " + (name ? cquote(name) : "-");
    const auto& fail = core_->config_.failPluginTypes;
    const bool builtin = type == kPluginTypeScene || type == kPluginTypeSceneFileGeometry ||
                         type == kPluginTypeNode || type == kPluginTypeFailSafeMaterial ||
                         type == kPluginTypeObjectProperties || type == kPluginTypeMaterialLibrary;
    const PluginDesc* desc = nullptr;
    // The loop runs on after a match, so when several descriptions share a type the one registered
    // last is used.
    for (const PluginDesc* d : core_->descs_) {
        if (d->type == type) {
            desc = d;
        }
    }
    // The configured failures come first and override both built-in types and registered
    // descriptions. A type that is neither built in nor registered fails the same way, with a
    // record and a null result.
    if (std::find(fail.begin(), fail.end(), type) != fail.end() || (!builtin && !desc)) {
        core_->record("plugin - create type " + label + " failed");
        return nullptr;
    }
    // Numbers start at 1 because pluginNumber uses 0 for a plug-in the factory did not make.
    // Deleted entries stay in plugins_, so after making three and deleting the second, the next
    // one is 4. A failed creation adds no entry and uses up no number.
    const int number = int(core_->plugins_.size()) + 1;
    PluginBase* made = nullptr;
    // A registered create function takes precedence over the built-in classes. A description
    // without one still makes its type valid, and the plug-in is then a MaterialLibraryPlugin or a
    // RecordedPlugin.
    if (desc && desc->create) {
        made = desc->create();
    } else if (type == kPluginTypeMaterialLibrary) {
        made = new MaterialLibraryPlugin(core_, number);
    } else {
        made = new RecordedPlugin(core_, number);
    }
    if (!made) {
        core_->record("plugin - create type " + label + " failed");
        return nullptr;
    }
    core_->plugins_.push_back({made, number, false});
    core_->record("plugin " + std::to_string(number) + " create type " + label);
    return made;
}

// The entry is only marked, so the pointer stays valid and pluginNumber still finds it until the
// core is destroyed. Deleting the same plug-in again, or an unknown one, is recorded as ignored.
void PluginFactory::deletePlugin(PluginBase* plugin) {
    for (KovaCore::Made& m : core_->plugins_) {
        if (m.plugin == plugin && !m.deleted) {
            m.deleted = true; // freed with the core, while the modules are still loaded
            core_->record("plugin " + std::to_string(m.number) + " delete");
            return;
        }
    }
    core_->record("plugin ? delete ignored");
}

void PluginFactory::registerPluginDesc(const PluginDesc* desc) {
    if (!desc) {
        return;
    }
    core_->record("core registerPluginDesc type " + std::to_string(desc->type) + " " +
                  cquote(desc->name));
    // The pointer is kept, not a copy, so the description must stay alive as long as createPlugin
    // may use it. Registering the same pointer again is recorded but not stored twice.
    if (std::find(core_->descs_.begin(), core_->descs_.end(), desc) == core_->descs_.end()) {
        core_->descs_.push_back(desc);
    }
}

PluginBase* PluginFactory::addParameter(PluginBase* parameter) {
    if (!parameter) {
        return nullptr;
    }
    // own skips a parameter that is already held, so adding one twice gives a second record line
    // but a single owner entry.
    core_->own(parameter);
    core_->record("add " + core_->describe(parameter));
    return parameter;
}

// Defines one factory method per value type. Type must convert to the variant alternative that
// Kind names, or the getters' std::get would throw. Creation writes no record; the value first
// shows up when the parameter is added or attached.
#define KOVA_NEW_PARAM(Name, Type, Kind)                                                           \
    PluginBase* PluginFactory::Name(const char* name, Type value) {                                \
        auto* p = new HandleParam(core_, name, HandleParam::Kind, value);                          \
        core_->own(p);                                                                             \
        return p;                                                                                  \
    }
KOVA_NEW_PARAM(newIntParam, int, Int)
KOVA_NEW_PARAM(newBoolParam, bool, Bool)
KOVA_NEW_PARAM(newFloatParam, float, Float)
KOVA_NEW_PARAM(newColorParam, const Color&, Col)
KOVA_NEW_PARAM(newTransformParam, const TraceTransform&, Xform)
#undef KOVA_NEW_PARAM

PluginBase* PluginFactory::newStringParam(const char* name, const char* value) {
    auto* p = new HandleParam(core_, name, HandleParam::Str, std::string(value ? value : ""));
    core_->own(p);
    return p;
}

PluginBase* PluginFactory::newPluginParam(const char* name, PluginBase* value) {
    // The parameter refers to the plug-in without owning it, so deleting the parameter leaves the
    // plug-in alone.
    auto* p = new HandleParam(core_, name, HandleParam::Plug, std::make_pair(value, std::string()));
    core_->own(p);
    return p;
}

bool KovaAssetManager::resolvePath(CharString& path) {
    const char* text = path.ptr();
    if (!text) {
        return false;
    }
    const std::string s = text;
    // The first matching prefix wins and one rewrite is made, so a longer prefix must come before
    // a shorter one that it starts with. Rewriting /a to /b turns /a/x.png into /b/x.png. An empty
    // prefix is skipped because it would match every path. Without a match the path is left
    // unchanged and the result is false.
    for (const auto& [from, to] : core_->config().assetRewrites) {
        if (!from.empty() && s.compare(0, from.size(), from) == 0) {
            path = (to + s.substr(from.size())).c_str();
            return true;
        }
    }
    return false;
}

KovaAssetManager* getKovaAssetManager(KovaCore* core) {
    return core ? &core->assetManager : nullptr;
}

KovaCore::KovaCore(KovaCoreConfig config) : config_(std::move(config)) {
    // A repeated name keeps its first entry.
    for (const std::string& name : config_.channels) {
        if (!host_.channels.add(name, builtInChannelAlias(name))) {
            record("channel \"" + name + "\" repeated: the first is kept");
        }
    }
}

// Frees parameters first and plug-ins second, each in reverse order of arrival. This includes the
// plug-ins deletePlugin marked, which have not been freed until now. An object must not be in both
// lists, or it would be deleted twice.
KovaCore::~KovaCore() {
    for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) {
        delete *it;
    }
    for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) {
        delete it->plugin;
    }
}

void* KovaCore::queryInterface(int64_t id) {
    // A query for the factory is answered without a record; every other id is recorded along with
    // whether it was answered. The offset service is given just for the ids listed in the
    // configuration.
    if (id == kPluginFactoryId) {
        return &factory_;
    }
    const bool offset = std::find(config_.sceneOffsetIds.begin(), config_.sceneOffsetIds.end(),
                                  id) != config_.sceneOffsetIds.end();
    record("core query " + hex(id) + (offset ? " answered" : " none"));
    return offset ? &offset_ : nullptr;
}

int KovaCore::pluginNumber(const PluginBase* plugin) const {
    for (const Made& m : plugins_) {
        if (m.plugin == plugin) {
            return m.number;
        }
    }
    return 0;
}

void KovaCore::own(PluginBase* parameter) {
    if (parameter && !owns(parameter)) {
        owned_.push_back(parameter);
        // The parameter is described on arrival, so the first readFrame reports it only if its
        // text has changed since then.
        lastRead_[parameter] = describe(parameter); // what a later frame compares with
    }
}

bool KovaCore::owns(const PluginBase* object) const {
    return std::find(owned_.begin(), owned_.end(), object) != owned_.end();
}

std::string KovaCore::describePlugin(PluginBase* plugin, const char* output) {
    if (!plugin) {
        return "plugin null";
    }
    if (const int n = pluginNumber(plugin)) {
        return "plugin " + std::to_string(n) + (output ? ":" + cquote(output) : "");
    }
    // One the factory did not make: named by the extension of the first interface it answers
    // among those the core knows (PluginBase cannot list what it carries).
    static constexpr int64_t kKnownInterfaces[] = {
        kSceneParserInterfaceId, kTextureInterfaceId,          kTextureFloatInterfaceId,
        kTextureIntInterfaceId,  kTextureTransformInterfaceId, kTextureVectorInterfaceId,
        kRTTexInterfaceId,       kSettableParamInterfaceId,    kCloneableParamInterfaceId};
    for (const int64_t id : kKnownInterfaces) {
        // An interface without an extension name does not end the search, so the order of the
        // table decides which name is used when a plug-in answers several ids.
        if (PluginInterface* iface = plugin->getInterface(id)) {
            if (const char* name = iface->getExtensionName()) {
                return "plugin external " + cquote(name);
            }
        }
    }
    return "plugin external";
}

std::string KovaCore::describe(PluginBase* object) {
    if (!object) {
        return "- null";
    }
    // Parameters handed to the core implement the parameter interface by contract.
    auto* p = static_cast<KovaPluginParameter*>(object);
    const char* name = p->getName();
    std::string out = (name ? cquote(name) : "-") + " ";
    // Factory-made parameters are described by element 0 at time 0 alone; values set for other
    // elements appear only in the records of their sets.
    if (auto* h = dynamic_cast<HandleParam*>(object)) {
        switch (h->kind()) {
        case HandleParam::Int:
            return out + "int " + std::to_string(h->getInt(0, 0));
        case HandleParam::Bool:
            return out + "bool " + std::to_string(h->getBool(0, 0));
        case HandleParam::Float:
            return out + "float " + num(h->getFloat(0, 0));
        case HandleParam::Col: {
            const Color c = h->getColor(0, 0);
            return out + "color (" + num(c.r) + " " + num(c.g) + " " + num(c.b) + ")";
        }
        case HandleParam::Xform:
            return out + transformText(h->getTransform(0, 0));
        case HandleParam::Str:
            return out + "string " + cquote(h->getString(0, 0));
        case HandleParam::Plug: {
            const char* o = nullptr;
            PluginBase* target = h->getPlugin(0, 0, &o);
            return out + describePlugin(target, o);
        }
        }
    }
    const int type = p->getType();
    const int count = p->getCount(0);
    const char* kind = type == kParamTypeInt      ? "int"
                       : type == kParamTypeFloat  ? "float"
                       : type == kParamTypeDouble ? "double"
                       : type == kParamTypeColor  ? "color"
                       : type == kParamTypeAColor ? "acolor"
                       : type == kParamTypePlugin ? "plugin"
                                                  : "unspecified";
    // Gives the text of one element without its kind, since the caller has written that already. A
    // plug-in element is therefore a bare number such as 2, or "external" when the factory did not
    // make it.
    auto element = [&](int i) -> std::string {
        switch (type) {
        case kParamTypeInt:
            return std::to_string(p->getInt(i, 0));
        case kParamTypeFloat:
            return num(p->getFloat(i, 0));
        case kParamTypeDouble:
            return num(p->getDouble(i, 0));
        case kParamTypeColor: {
            const Color c = p->getColor(i, 0);
            return "(" + num(c.r) + " " + num(c.g) + " " + num(c.b) + ")";
        }
        case kParamTypeAColor: {
            const AColor c = p->getAColor(i, 0);
            return "(" + num(c.r) + " " + num(c.g) + " " + num(c.b) + " " + num(c.a) + ")";
        }
        case kParamTypePlugin: {
            const char* o = nullptr;
            PluginBase* target = p->getPlugin(i, 0, &o);
            if (!target) {
                return "null";
            }
            const int n = pluginNumber(target);
            return n ? std::to_string(n) + (o ? ":" + cquote(o) : "") : "external";
        }
        default:
            return "?";
        }
    };
    // A count of -1 is read as a single value, without brackets. A count of 3 with the values 4, 5
    // and 6 gives "list int [4 5 6]", and a count of 0 gives empty brackets.
    if (count == -1) {
        return out + kind + " " + element(0);
    }
    if (count < -1 || count > kMaxListRead) {
        return out + "list " + kind + " (count " + std::to_string(count) + ")";
    }
    std::string list = out + "list " + kind + " [";
    for (int i = 0; i < count; ++i) {
        list += (i ? " " : "") + element(i);
    }
    return list + "]";
}

void KovaCore::readFrame(double frame) {
    frameTime_ = frame;
    record("frame " + num(frame));
    for (PluginBase* p : owned_) {
        if (dynamic_cast<HandleParam*>(p)) {
            continue; // the core's own handles: their sets are recorded already
        }
        // Change is detected by comparing description texts, so a difference that num rounds away
        // is not reported.
        const std::string now = describe(p);
        auto it = lastRead_.find(p);
        if (it == lastRead_.end() || it->second != now) {
            int number = 0;
            // Finds the first plug-in whose parameter list holds this parameter; later ones that
            // share it are not named. A parameter that was added but not attached to any plug-in
            // keeps number 0 and is recorded with a dash.
            for (const Made& m : plugins_) {
                if (auto* list = static_cast<PluginParameterList*>(
                        m.plugin->getInterface(PluginParameterList::kId))) {
                    const auto& ps = list->parameters();
                    if (std::find(ps.begin(), ps.end(), p) != ps.end()) {
                        number = m.number;
                        break;
                    }
                }
            }
            // Without an earlier text there is nothing to compare with, so the new one is stored
            // silently as the baseline.
            if (it != lastRead_.end()) {
                record("read plugin " + (number ? std::to_string(number) : std::string("-")) + " " +
                       now);
            }
            lastRead_[p] = now;
        }
    }
}

} // namespace KUtils
