// The render's core object of the renderer-core stand-in: the plug-in factory, the scene-offset
// service, the render host with its message sink and render-channel table, the frame time and
// the asset manager. Everything the core is asked is recorded, one line per event, for the host
// tool's render dump. The core owns every plug-in it made and every parameter handed to it and
// frees them when it is destroyed.
#pragma once

#include "core/char_string.h"
#include "platform/kova/render/message_sink.h"
#include "platform/kova/render/plugin_parameter.h"
#include "platform/kova/render/render_channel_list.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace KUtils {

constexpr int64_t kPluginFactoryId = 2016102516;
constexpr int64_t kSceneOffsetIds[4] = {0x2018191203, 0x2018310523, 0x2016020123, 0x2014071721};

// Built-in plug-in types.
constexpr int64_t kPluginTypeScene = 604446739;
constexpr int64_t kPluginTypeSceneFileGeometry = 2019050218;
constexpr int64_t kPluginTypeNode = 2004101811;
constexpr int64_t kPluginTypeFailSafeMaterial = 2004101901;
constexpr int64_t kPluginTypeObjectProperties = 2019021701;

class KovaCore;
class KovaSequenceData;

// The render host's sink: every line and abort request recorded.
class RecordingMessageSink final : public KovaMessageSink {
public:
    explicit RecordingMessageSink(KovaCore* core) : core_(core) {}
    void info(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void report(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void abortRender(int code) override;
    // Recorded as sink message "TEXT" and sink level L code C "TEXT", and kept for the render's
    // log: the first kLinesPerFormat lines of one format in a render, the rest counted.
    void message(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void levelMessage(int level, int code, const char* format, ...) override
        __attribute__((format(printf, 4, 5)));
    static constexpr int kLinesPerFormat = 100;
    // The render's log so far: renderlog "TEXT" and renderlog level L code C "TEXT".
    std::vector<std::string> renderLog() const;
    // Ends a render's log: a line renderlog "N more: FORMAT" for each format past its limit,
    // then answers the log and starts a fresh one.
    std::vector<std::string> endRenderLog();

private:
    void logLine(const char* format, std::string recorded, std::string logged);
    KovaCore* core_;
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    std::vector<std::pair<std::string, int>> formats_; // in order of first use
};

class RenderHost {
public:
    explicit RenderHost(KovaCore* core) : core_(core), sink_(core) {}
    virtual ~RenderHost() = default;
    virtual KovaMessageSink* getMessageSink() { return &sink_; }
    // The render-channel table for its id, else null; recorded.
    virtual void* getInterfaceByID(int64_t id);
    RenderChannelTable channels;

private:
    KovaCore* core_;
    RecordingMessageSink sink_;
};

// The service behind the four scene-offset ids.
class SceneOffsetService {
public:
    explicit SceneOffsetService(KovaCore* core) : core_(core) {}
    virtual ~SceneOffsetService() = default;
    // Subtracts the render's scene offset from the translation row of rows (three axis rows and
    // the translation row, as the host hands them).
    virtual void applyParentTransform(float rows[4][3], double time);

private:
    KovaCore* core_;
};

// The parameter list a created plug-in answers.
class PluginParameterList : public PluginInterface {
public:
    static constexpr int64_t kId = 0x4B56504C;
    PluginParameterList(KovaCore* core, PluginBase* owner, int number)
        : core_(core), owner_(owner), number_(number) {}
    int getInterfaceID() const override { return int(kId); }
    PluginBase* getPlugin() const override { return owner_; }
    // Attaches a parameter, in order; an object the core has not seen is registered as
    // addParameter would.
    virtual bool setParameter(PluginBase* parameter);
    int number() const { return number_; }
    const std::vector<PluginBase*>& parameters() const { return params_; }

private:
    KovaCore* core_;
    PluginBase* owner_;
    int number_;
    std::vector<PluginBase*> params_;
};

struct PluginDesc {
    int64_t type;
    const char* name;
    PluginBase* (*create)();
};

class PluginFactory {
public:
    explicit PluginFactory(KovaCore* core) : core_(core) {}
    virtual ~PluginFactory() = default;
    // A built-in or registered type, else null (recorded either way).
    virtual PluginBase* createPlugin(int64_t type, const char* name);
    // Frees nothing at once: the core frees its plug-ins at its end; one it did not make, or a
    // second delete, is recorded as ignored.
    virtual void deletePlugin(PluginBase* plugin);
    virtual void registerPluginDesc(const PluginDesc* desc);
    // Registers the caller's object with the core (kept, never copied) and answers it.
    virtual PluginBase* addParameter(PluginBase* parameter);
    virtual PluginBase* newIntParam(const char* name, int value);
    virtual PluginBase* newBoolParam(const char* name, bool value);
    virtual PluginBase* newFloatParam(const char* name, float value);
    virtual PluginBase* newColorParam(const char* name, const Color& value);
    virtual PluginBase* newTransformParam(const char* name, const TraceTransform& value);
    virtual PluginBase* newStringParam(const char* name, const char* value);
    virtual PluginBase* newPluginParam(const char* name, PluginBase* value);

private:
    KovaCore* core_;
};

class KovaAssetManager {
public:
    explicit KovaAssetManager(KovaCore* core) : core_(core) {}
    // Rewrites path in place by the first matching prefix; answers whether it did.
    virtual bool resolvePath(CharString& path);

private:
    KovaCore* core_;
};

struct KovaCoreConfig {
    std::vector<int64_t> sceneOffsetIds{kSceneOffsetIds[0]}; // the ids that answer
    float sceneOffset[3] = {0, 0, 0};
    std::vector<std::string> channels;
    std::vector<int64_t> failPluginTypes;
    std::vector<std::pair<std::string, std::string>> assetRewrites;
    // Per-thread data slots a render keeps (the contexts' thread-data indices stay below it).
    int threadDataCount = 1;
};

class KovaCore {
public:
    explicit KovaCore(KovaCoreConfig config);
    // Frees every plug-in and parameter it owns, through their deleting destructors.
    virtual ~KovaCore();
    // The factory for kPluginFactoryId; the scene-offset service for the configured ids; else
    // null. Queries other than the factory's are recorded.
    virtual void* queryInterface(int64_t id);
    virtual RenderHost* getRenderHost() { return &host_; }
    // The current frame, in frames.
    virtual double getFrameTime() { return frameTime_; }
    // The running render's sequence data (sequence_data.h), null outside a render.
    KovaSequenceData* getSequenceData() const { return sequence_; }
    void setSequenceData(KovaSequenceData* sequence) { sequence_ = sequence; }

    // Host-side.
    void setFrameTime(double frames) { frameTime_ = frames; }
    const KovaCoreConfig& config() const { return config_; }
    void record(std::string line) { record_.push_back(std::move(line)); }
    const std::vector<std::string>& recordLines() const { return record_; }
    // The record number of a plug-in the core made, or 0.
    int pluginNumber(const PluginBase* plugin) const;
    // The plug-ins it made, with their record numbers, in order.
    std::vector<std::pair<int, PluginBase*>> plugins() const {
        std::vector<std::pair<int, PluginBase*>> out;
        for (const Made& m : plugins_) {
            out.emplace_back(m.number, m.plugin);
        }
        return out;
    }
    // Registers a caller's parameter object with the core (once).
    void own(PluginBase* parameter);
    bool owns(const PluginBase* object) const;
    // "frame F", then a read line for each caller's object whose value changed since.
    void readFrame(double frame);
    int timeConversionDepth = 0;
    KovaAssetManager assetManager{this};

    // A value of a parameter as the record prints it ("int 3", "list int [7 8 9]"), read
    // defensively through the interface at element 0 and time 0.
    std::string describe(PluginBase* parameter);
    // A plug-in as a parameter value prints it.
    std::string describePlugin(PluginBase* plugin, const char* output);

private:
    friend class PluginFactory;
    friend class PluginParameterList;
    KovaCoreConfig config_;
    RenderHost host_{this};
    PluginFactory factory_{this};
    SceneOffsetService offset_{this};
    double frameTime_ = 0;
    KovaSequenceData* sequence_ = nullptr;
    std::vector<std::string> record_;
    struct Made {
        PluginBase* plugin;
        int number;
        bool deleted;
    };
    std::vector<Made> plugins_;
    std::vector<PluginBase*> owned_; // parameters handed over, in order
    std::map<const PluginBase*, std::string> lastRead_;
    std::vector<const PluginDesc*> descs_;
};

KovaAssetManager* getKovaAssetManager(KovaCore* core);

// A scope the core counts: setters recorded inside carry "timeconversion".
class TimeConversionRAII {
public:
    explicit TimeConversionRAII(KovaCore* core) : core_(core) { ++core_->timeConversionDepth; }
    ~TimeConversionRAII() { --core_->timeConversionDepth; }
    TimeConversionRAII(const TimeConversionRAII&) = delete;
    TimeConversionRAII& operator=(const TimeConversionRAII&) = delete;

private:
    KovaCore* core_;
};

} // namespace KUtils
