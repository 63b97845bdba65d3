// Which Alembic samples a render time reads: one or two samples and a weight, the rule every
// reader of Alembic samples in this library goes through; and the Alembic 4 x 4 transform as
// the renderer's TraceTransform.
#pragma once

#include "core/trace_types.h"
#include "platform/alembic/alembic.h"

#include <cmath>
#include <cstdint>

namespace KUtils {

// Time mode 1 selects the nearest sample; any other value the two that bracket the time.
constexpr int32_t kTimeModeNearest = 1;

struct SampleSelection {
    // Interpolating in bracketing mode: the blend fraction toward `second`; otherwise the
    // signed time offset from the sample that `first` names.
    double weight = 0.0;
    Alembic::Abc::ISampleSelector first;
    Alembic::Abc::ISampleSelector second;
};

// Brackets t among n samples of ts (n = 0 is asked as 1): a time within 1e-4 of the earlier
// sample, or an alpha within 1e-4 of 1, snaps to that sample; outside the range or with one
// sample the weight is 0 when interpolating, else t minus the sample's time; not interpolating
// takes the later sample with the (non-positive) offset back to t. Mode 1: the nearest sample
// (a tie to the earlier) by time, the later one by index, weight t minus the nearest's time.
SampleSelection selectSamples(int32_t mode, double t, bool interpolate,
                              const Alembic::AbcCoreAbstract::TimeSampling& ts, int64_t n);

// |w| < max(1e-6, 1e-6 |w|); NaN counts as zero.
inline bool weightIsZero(double w) {
    return !(std::fabs(w) >= std::fmax(1e-6, 1e-6 * std::fabs(w)));
}

// True when a reader of single values blends the second selector's value in.
inline bool blendsSecond(const SampleSelection& s, bool interpolate) {
    return interpolate && !weightIsZero(s.weight) &&
           s.second.getRequestedIndex() != s.first.getRequestedIndex();
}

// The selection for one object, on its time sampling and sample count: a typed array
// property's own; a polygon mesh's or a curves schema's time sampling with its positions'
// count; a subdivision schema's own.
template <class TRAITS>
SampleSelection selectSamplesFor(int32_t mode, double t, bool interpolate,
                                 const Alembic::Abc::ITypedArrayProperty<TRAITS>& property) {
    return selectSamples(mode, t, interpolate, *property.getTimeSampling(),
                         int64_t(property.getNumSamples()));
}
SampleSelection selectSamplesFor(int32_t mode, double t, bool interpolate,
                                 const Alembic::AbcGeom::IPolyMeshSchema& schema);
SampleSelection selectSamplesFor(int32_t mode, double t, bool interpolate,
                                 const Alembic::AbcGeom::ISubDSchema& schema);
SampleSelection selectSamplesFor(int32_t mode, double t, bool interpolate,
                                 const Alembic::AbcGeom::ICurvesSchema& schema);

// Rows 0-2 of m (their first three entries, rounded to float) become the three vectors, row 3
// the double offset; the fourth column is ignored.
void toTraceTransform(const Imath::M44d& m, TraceTransform& out);

} // namespace KUtils
