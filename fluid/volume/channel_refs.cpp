// The binding of grid channels to the shader's slots, with the frame reference each holds.
#include "fluid/cache/frame_list.h"
#include "fluid/volume/volume_shader.h"

namespace TrnVolume {

void VolumeShader::setChannelRef(TorvaneFrameData* frame, int k, const ChannelSlot& source) {
    if (k < 0 || k >= kChannelSlotCount) {
        return;
    }
    ChannelSlot& slot = channels[k];
    if (slot.present) {
        // The reference goes back before channelFrames[k] is overwritten below; otherwise the
        // pointer to the earlier frame would be lost with its reference still held.
        FrameDataArray::release(channelFrames[k]);
        slot.reset();
        channelFrames[k] = nullptr;
    }
    // The old binding is already gone at this point, so an absent source, or one without data,
    // serves to unbind slot k.
    if (!source.present || !source.data) {
        return;
    }
    if (source.data != slot.data) {
        slot.reset();
        slot.share(source);
    }
    if (frame) {
        channelFrames[k] = FrameDataArray::addRef(frame, false);
    }
}

void VolumeShader::releaseMapRefs() {
    for (int k = 0; k < kChannelSlotCount; ++k) {
        if (channels[k].present) {
            FrameDataArray::release(channelFrames[k]);
            channels[k].reset();
            channelFrames[k] = nullptr;
        }
    }
}

} // namespace TrnVolume
