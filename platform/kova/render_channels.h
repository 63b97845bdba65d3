// Render-channel layouts of the renderer core. The core decides which render channels a render
// has, where each channel's value lives in a ray's value block and how it is reset and set; the
// modules' accessors (core/ray_channel_data.h) read these records at fixed offsets, so the
// records below keep the core's byte layout.
#pragma once

#include "platform/kova/valloc.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace KUtils {

// Channel numbers 1 .. kMaxListedChannel have their own list of slots; other numbers are found
// by searching list 0.
constexpr int kMaxListedChannel = 192;
constexpr int kChannelListCount = kMaxListedChannel + 1;
constexpr int kChannelResetKinds = 3; // kinds with a default value block

// The value type of a channel slot: how a value at an address in a ray's value block is reset
// for a reset kind and set from a new value.
class KOVA2020_API RenderChannelType {
public:
    virtual ~RenderChannelType();
    virtual void resetValue(void* value, int kind) = 0;
    virtual void setValue(void* value, const void* newValue) = 0;
    // Adds a contribution: other times weight (three floats), with bit 0 of the receiving
    // record's flags and the blend mode of RayChannelData::addScaled.
    virtual void addScaled(void* value, const void* other, const float* weight, int flagBit0,
                           int mode) = 0;
    // Scales a value by weight (three floats) with the mode of RayChannelData::scale.
    virtual void scale(void* value, const float* weight, int mode) = 0;
};

// Flags of a channel slot.
constexpr int32_t kChannelNotAccumulated = 0x4000;
constexpr int32_t kChannelPlainColor = 0x2000; // three floats, blended component-wise

struct RenderChannelSlot {
    const char* name; // the core's own: the channel's display name
    int32_t size;     // the core's own: value bytes
    int32_t flags;    // kChannelNotAccumulated, kChannelPlainColor
    int32_t channel;  // channel number
    uint8_t coreFields1[12];
    RenderChannelType* type; // value type
    int32_t offset;          // byte offset of the value in the value block
    uint8_t coreFields2[12];
};
static_assert(offsetof(RenderChannelSlot, flags) == 12);
static_assert(offsetof(RenderChannelSlot, channel) == 16);
static_assert(offsetof(RenderChannelSlot, type) == 32);
static_assert(offsetof(RenderChannelSlot, offset) == 40);
static_assert(sizeof(RenderChannelSlot) == 56);

struct RenderChannelNode {
    int32_t slot; // index into the layout's slot records
    RenderChannelNode* next;
};
static_assert(offsetof(RenderChannelNode, slot) == 0);
static_assert(offsetof(RenderChannelNode, next) == 8);

struct RenderChannelLayout {
    uint8_t coreFields0[40];
    int32_t slotCount;
    uint8_t coreFields1[12];
    RenderChannelSlot* slots;
    uint8_t coreFields2[56];
    // List heads by channel number 0 .. 192, held in an array of their own: entry n (1 .. 192)
    // lists the slots of channel n, entry 0 the slots of every other number.
    RenderChannelNode* const* lists;
    uint8_t coreFields3[152];
    const void* defaults[kChannelResetKinds]; // default value blocks of reset kinds 0, 1, 2
    int32_t blockSize;                        // bytes of a value block
    uint8_t coreFields4[4];
};
static_assert(offsetof(RenderChannelLayout, slotCount) == 40);
static_assert(offsetof(RenderChannelLayout, slots) == 56);
static_assert(offsetof(RenderChannelLayout, lists) == 120);
static_assert(offsetof(RenderChannelLayout, defaults) == 280);
static_assert(offsetof(RenderChannelLayout, blockSize) == 304);

// One channel of a layout being built.
struct RenderChannelSpec {
    int channel;
    RenderChannelType* type; // not owned; must outlive the layout
    int size;                // value bytes
    const char* name = nullptr;
    int flags = 0; // the slot's flags
};

// A layout as the core builds it for a render: slots in the order given, values at 4-byte
// aligned offsets, the default block of kind k made by resetting every slot for k. Owns every
// record the layout points to.
class KOVA2020_API RenderChannelLayoutOwner {
public:
    explicit RenderChannelLayoutOwner(const std::vector<RenderChannelSpec>& specs);
    ~RenderChannelLayoutOwner();
    RenderChannelLayoutOwner(const RenderChannelLayoutOwner&) = delete;
    RenderChannelLayoutOwner& operator=(const RenderChannelLayoutOwner&) = delete;

    const RenderChannelLayout* layout() const { return &m_layout; }
    // A zeroed value block for one ray, of the layout's block size (at least one byte).
    std::unique_ptr<unsigned char[]> newValueBlock() const;

private:
    RenderChannelLayout m_layout{};
    std::vector<RenderChannelSlot> m_slots;
    std::vector<RenderChannelNode> m_nodes;
    std::vector<RenderChannelNode*> m_lists;
    std::vector<unsigned char> m_defaults[kChannelResetKinds];
};

// The core's plain value type: `floats` floats that reset to `kindZero` for kind 0 and to
// `otherKinds` for every other kind, and are set by copying. It records every call it gets.
class KOVA2020_API RecordingChannelType : public RenderChannelType {
public:
    enum class Op { Reset, Set, AddScaled, Scale };
    struct Call {
        Op op;
        void* value;
        int kind;             // Reset only; the mode for AddScaled and Scale
        const void* input;    // Set and AddScaled (the other value)
        float weight[3] = {}; // AddScaled and Scale
        int flagBit0 = 0;     // AddScaled
    };

    RecordingChannelType(int floats, float kindZero, float otherKinds);
    ~RecordingChannelType() override;

    void resetValue(void* value, int kind) override;
    void setValue(void* value, const void* newValue) override;
    // Plain floats: value += other * weight, and value *= weight, component by component
    // (weight component i % 3 for float i).
    void addScaled(void* value, const void* other, const float* weight, int flagBit0,
                   int mode) override;
    void scale(void* value, const float* weight, int mode) override;

    int size() const { return m_floats * int(sizeof(float)); }
    const std::vector<Call>& calls() const { return m_calls; }
    void clearCalls() { m_calls.clear(); }

private:
    int m_floats;
    float m_kindZero;
    float m_otherKinds;
    std::vector<Call> m_calls;
};

} // namespace KUtils
