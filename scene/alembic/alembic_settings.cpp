/*
 * Copies a mesh-file settings record into an Alembic file's settings, gating later fields by the
 * record version that added them. The gates are cumulative, and a field the record is too old to
 * carry keeps its previous value.
 */
#include "scene/alembic/alembic_settings.h"

#include <cmath>

namespace KUtils {

void applySettings(AlembicFileSettings& s, const MeshFileSettings& r) {
    s.sortSwitch = r.sortSwitch;
    s.meshFlags = r.meshFlags;
    // The one value that flows the other way, from the settings to the caller.
    if (r.output) {
        *r.output = s.frameOffset;
    }
    if (r.version >= kSettingsVelocityName) {
        s.velocityAttribute.assign(r.velocityAttribute);
    }
    if (r.version >= kSettingsSubdivision) {
        s.previewText = r.previewText;
        s.subdivisionSwitch = r.subdivisionSwitch;
        for (int i = 0; i < 5; ++i) {
            s.subdivision[i] = r.subdivision[i];
        }
    }
    if (r.version >= kSettingsInstancing) {
        s.instancingSwitch = r.instancingSwitch;
    }
    if (r.version >= kSettingsVelocityMultiplier) {
        s.velocityMultiplier = r.velocityMultiplier;
        // The sign is ignored and the limit is excluded: -2 selects interval bounds, while 1 or -1
        // keeps the earlier mode, as nothing here resets it.
        if (std::fabs(r.velocityMultiplier) > 1.0f) {
            s.boundsMode = kBoundsOverInterval;
        }
    }
    if (r.version >= kSettingsMotion) {
        s.motionSampling = r.motionSampling;
        s.subSamples = r.subSamples;
        s.motionDuration = r.motionDuration;
        s.motionCentre = r.motionCentre;
    }
    if (r.version >= kSettingsHairMargin) {
        s.hairMargin = r.hairMargin;
    }
    if (r.version >= kSettingsTimeMode) {
        s.timeMode = r.timeMode;
    }
    if (r.version >= kSettingsVelocitySource) {
        s.velocitySource = r.velocitySource;
    }
}

} // namespace KUtils
