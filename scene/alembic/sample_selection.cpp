/*
 * Turns a render time into two sample selectors and a weight, and splits an Alembic matrix into
 * three float vectors and a double offset. The schema overloads fetch the time sampling and the
 * sample count and hand both to selectSamples, which holds the whole rule.
 */
#include "scene/alembic/sample_selection.h"

namespace KUtils {

using Alembic::Abc::ISampleSelector;

SampleSelection selectSamples(int32_t mode, double t, bool interpolate,
                              const Alembic::AbcCoreAbstract::TimeSampling& ts, int64_t n) {
    const int64_t count = n > 0 ? n : 1;
    const auto [i0, t0] = ts.getFloorIndex(t, count);
    const auto [i1, t1] = ts.getCeilIndex(t, count);
    SampleSelection s;
    s.first = ISampleSelector(i0);
    s.second = ISampleSelector(i0);
    if (mode == kTimeModeNearest) {
        // The strict comparison gives a tie to the earlier sample: halfway between 0 and 1/24,
        // both distances are 1/48 and d is t0.
        const double d = (t - t0 > t1 - t) ? t1 : t0;
        s.first = ISampleSelector(d, ISampleSelector::kNearIndex);
        s.second = ISampleSelector(i1);
        s.weight = t - d;
        return s;
    }
    if (std::fabs(t - t0) < 1e-4) {
        return s;
    }
    // Floor and ceiling coincide outside the sampled range or with one sample; returning here also
    // keeps the division below from a zero interval.
    if (i0 == i1) {
        s.weight = interpolate ? 0.0 : t - t1;
        return s;
    }
    s.second = ISampleSelector(i1);
    // For t = 0.01 between samples at 0 and 1/24, alpha is 0.24.
    const double alpha = (t - t0) / (t1 - t0);
    if (std::fabs(1.0 - alpha) < 1e-4) {
        s.first = ISampleSelector(i1);
        s.weight = 0.0;
        return s;
    }
    if (interpolate) {
        s.weight = alpha;
    } else {
        // Both selectors now name the later sample, so blendsSecond finds nothing to blend.
        s.first = ISampleSelector(i1);
        s.weight = t - t1;
    }
    return s;
}

SampleSelection selectSamplesFor(int32_t mode, double t, bool interpolate,
                                 const Alembic::AbcGeom::IPolyMeshSchema& schema) {
    return selectSamples(mode, t, interpolate, *schema.getTimeSampling(),
                         int64_t(schema.getPositionsProperty().getNumSamples()));
}

SampleSelection selectSamplesFor(int32_t mode, double t, bool interpolate,
                                 const Alembic::AbcGeom::ISubDSchema& schema) {
    return selectSamples(mode, t, interpolate, *schema.getTimeSampling(),
                         int64_t(schema.getNumSamples()));
}

SampleSelection selectSamplesFor(int32_t mode, double t, bool interpolate,
                                 const Alembic::AbcGeom::ICurvesSchema& schema) {
    return selectSamples(mode, t, interpolate, *schema.getTimeSampling(),
                         int64_t(schema.getPositionsProperty().getNumSamples()));
}

void toTraceTransform(const Imath::M44d& m, TraceTransform& out) {
    for (int k = 0; k < 3; ++k) {
        out.m.m[k] = Vector(float(m[k][0]), float(m[k][1]), float(m[k][2]));
    }
    // The offset skips the float rounding, which would turn 3.000000001 into 3.
    out.offset = DVector{m[3][0], m[3][1], m[3][2]};
}

} // namespace KUtils
