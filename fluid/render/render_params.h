// The translation of a grid's render parameters into its volume shader's state, and the readers
// of the render rollouts' curves and gradients from the parameters.
#pragma once

#include "fluid/render/grid_services.h"
#include "fluid/render/render_luts.h"
#include "fluid/util/ramps.h"
#include "fluid/volume/volume_shader.h"

class TorvaneFrameData;
namespace TRNUtils {
class CDiagramControl;
class GradientControl;
} // namespace TRNUtils

// Times are host ticks.
// Fills the shader from the parameters (integer switches use bit 0; "at t" parameters are read
// at the render time, the others at 0). Without a frame the shader is first released and the
// holder's matrix and cell counts stand for the frame's. A value that cannot be used (a step,
// grid reduction or density scale that is not finite, or a step not above 0) is replaced by its
// default and reported in the log, so nothing non-finite reaches the march. True only when the
// displacement preparation answered true; the remaining settings are then not stored.
bool fillVolumeShaderParams(TorvaneVolumeRenderLUTholder& holder, TorvaneParams& params,
                            TrnVolume::VolumeShader& shader, TorvaneFrameData* frame,
                            const TrnVolume::GridTM& objectToWorld, double time,
                            bool skipDisplacement, bool displacementFlag, bool volumetricOnly);

// The displacement preparation the fill runs in place of the shader's own
// (VolumeShader::prepareDisplacement); null restores the shader's.
using PrepareDisplacementFn = bool (*)(TrnVolume::VolumeShader& shader, bool flag);
void setPrepareDisplacement(PrepareDisplacementFn fn);

// Parameter names of the curves, null for an unknown kind or channel (channels 1, 2, 3, 10).
const char* powerParamName(int kind, int channel);
const char* colorParamName(int kind, bool colourAxis, int channel);

// "earg", "darg", "targ" as the channel codes of the preview and rollouts: out[0] emission
// (0 or 4 -> -1, 5 -> -2), out[1] diffuse (0, 4, 5 -> -1, 6 -> -2), out[2] transparency
// (4 -> -1, 0 -> 2); other values as read.
void readSourceChannels(TorvaneParams& params, int out[3]);

// Resets the curve to an empty one and reads its points from three arrays; an empty types
// array is filled with type 3 (spline) in the parameters. False (the curve empty) for a null
// name or counts that differ.
bool readMultiCurve(IxtRamps::MultiCurve& curve, TorvaneParams& params, double time,
                    const char* positions, const char* values, const char* types);
bool readPowerCurve(IxtRamps::MultiCurve& curve, TorvaneParams& params, double time, int kind,
                    int channel);
// Resets the gradient and reads its keys; false for a null name.
bool readCurveFromParams(IxtRamps::Gradient& gradient, TorvaneParams& params, double time,
                         const char* positions, const char* colours);
bool readColorCurve(IxtRamps::Gradient& gradient, TorvaneParams& params, double time, int kind,
                    int channel);

// Fill a rollout's curve or gradient control from the parameters: the single-array form
// (points x = position, y = value of powerParamName; positions and colours of colorParamName)
// or the arrays read by readPowerCurve / readColorCurve. The point count is set when it
// differs, every point set without a redraw, then the control rebuilt and repainted once.
// Nothing for an unknown kind or channel.
void copyPowerCurveParams(TRNUtils::CDiagramControl& control, TorvaneParams& params, int kind,
                          int channel, double time, bool singleArrayForm);
void copyColorCurveParams(TRNUtils::GradientControl& control, TorvaneParams& params, int kind,
                          int channel, double time, bool singleArrayForm);
