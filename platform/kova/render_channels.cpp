/*
 * Turns a list of channel specs into the layout records that accessors read, and implements a
 * value type that logs each call before doing its float arithmetic. The layout constructor places
 * the slots, threads them into lists by channel number, then has each slot's type write its
 * default values. The finished layout points into the owner's own vectors, so those must not be
 * resized afterwards.
 */
#include "platform/kova/render_channels.h"

#include <cstring>

namespace KUtils {

RenderChannelType::~RenderChannelType() = default;

RenderChannelLayoutOwner::RenderChannelLayoutOwner(const std::vector<RenderChannelSpec>& specs) {
    const int count = int(specs.size());
    m_slots.resize(specs.size());
    int offset = 0;
    for (int i = 0; i < count; ++i) {
        RenderChannelSlot& slot = m_slots[size_t(i)];
        slot.name = specs[size_t(i)].name;
        slot.size = specs[size_t(i)].size;
        slot.channel = specs[size_t(i)].channel;
        slot.type = specs[size_t(i)].type;
        slot.flags = specs[size_t(i)].flags;
        slot.offset = offset;
        // Rounds the size up to a multiple of 4: 2 bytes advance the offset by 4, and 12 by 12.
        offset += (slot.size + 3) & ~3;
    }

    // Each list keeps its slots in layout order. Nodes are made first and linked afterwards so
    // that the vector never moves a linked node.
    m_nodes.resize(specs.size());
    m_lists.assign(kChannelListCount, nullptr);
    // Walking backwards and inserting at the head leaves each list ascending: with slots 0 and 3
    // on one channel, 3 is linked first and 0 then goes in front of it.
    for (int i = count - 1; i >= 0; --i) {
        const int channel = m_slots[size_t(i)].channel;
        const int list = channel >= 1 && channel <= kMaxListedChannel ? channel : 0;
        m_nodes[size_t(i)].slot = i;
        m_nodes[size_t(i)].next = m_lists[size_t(list)];
        m_lists[size_t(list)] = &m_nodes[size_t(i)];
    }

    for (int kind = 0; kind < kChannelResetKinds; ++kind) {
        // The extra byte keeps the vector non-empty when there are no slots. Slots without a type
        // keep these zeros.
        m_defaults[kind].assign(size_t(offset) + 1, 0);
        for (const RenderChannelSlot& slot : m_slots) {
            if (slot.type) {
                slot.type->resetValue(m_defaults[kind].data() + slot.offset, kind);
            }
        }
        m_layout.defaults[kind] = m_defaults[kind].data();
    }
    m_layout.slotCount = count;
    m_layout.slots = m_slots.data();
    m_layout.lists = m_lists.data();
    m_layout.blockSize = offset;
}

RenderChannelLayoutOwner::~RenderChannelLayoutOwner() = default;

std::unique_ptr<unsigned char[]> RenderChannelLayoutOwner::newValueBlock() const {
    // make_unique value-initialises the array, which is what zeroes the block.
    return std::make_unique<unsigned char[]>(size_t(m_layout.blockSize) + 1);
}

RecordingChannelType::RecordingChannelType(int floats, float kindZero, float otherKinds)
    : m_floats(floats), m_kindZero(kindZero), m_otherKinds(otherKinds) {}

RecordingChannelType::~RecordingChannelType() = default;

void RecordingChannelType::resetValue(void* value, int kind) {
    m_calls.push_back({Op::Reset, value, kind, nullptr});
    const float v = kind == 0 ? m_kindZero : m_otherKinds;
    for (int i = 0; i < m_floats; ++i) {
        // Copied as bytes, so the value's address need not be aligned for a float.
        std::memcpy(static_cast<char*>(value) + i * sizeof(float), &v, sizeof v);
    }
}

void RecordingChannelType::setValue(void* value, const void* newValue) {
    m_calls.push_back({Op::Set, value, 0, newValue});
    // memmove allows the new value to overlap the old one.
    std::memmove(value, newValue, size_t(size()));
}

void RecordingChannelType::addScaled(void* value, const void* other, const float* weight,
                                     int flagBit0, int mode) {
    Call c{Op::AddScaled, value, mode, other};
    // The weights are copied into the record, while value and other are kept as bare addresses
    // whose contents may change later.
    std::memcpy(c.weight, weight, sizeof c.weight);
    c.flagBit0 = flagBit0;
    m_calls.push_back(c);
    for (int i = 0; i < m_floats; ++i) {
        float v, o;
        std::memcpy(&v, static_cast<char*>(value) + i * sizeof(float), sizeof v);
        std::memcpy(&o, static_cast<const char*>(other) + i * sizeof(float), sizeof o);
        // flagBit0 and mode are logged but do not affect the sum. A value of 2 with other 4 and
        // weight 0.5 becomes 4.
        v += o * weight[i % 3];
        std::memcpy(static_cast<char*>(value) + i * sizeof(float), &v, sizeof v);
    }
}

void RecordingChannelType::scale(void* value, const float* weight, int mode) {
    // The call's kind field holds the mode here, which does not alter the product.
    Call c{Op::Scale, value, mode, nullptr};
    std::memcpy(c.weight, weight, sizeof c.weight);
    m_calls.push_back(c);
    for (int i = 0; i < m_floats; ++i) {
        float v;
        std::memcpy(&v, static_cast<char*>(value) + i * sizeof(float), sizeof v);
        v *= weight[i % 3];
        std::memcpy(static_cast<char*>(value) + i * sizeof(float), &v, sizeof v);
    }
}

} // namespace KUtils
