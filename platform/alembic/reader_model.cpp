/*
 * Implements the value types behind the reader interfaces: names and sizes of plain types, digest
 * text, point counts, ordered metadata, sample times and access to array values. TimeSampling
 * settles its type against its stored times when built, and getSampleTime turns an index into a
 * time from that pair. The searches go the other way: getFloorIndex bisects over getSampleTime,
 * getCeilIndex builds on the floor, and getNearIndex compares the two. MetaData is a list of pairs
 * searched linearly, so stored order survives parsing and merging.
 */
#include "platform/alembic/reader_model.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace Alembic::Util {

// A string type counts its in-memory object, not its characters; an unknown type gives 0, which
// makes DataType::getNumBytes 0 as well.
size_t PODNumBytes(PlainOldDataType pod) {
    switch (pod) {
    case kBooleanPOD:
    case kUint8POD:
    case kInt8POD:
        return 1;
    case kUint16POD:
    case kInt16POD:
    case kFloat16POD:
        return 2;
    case kUint32POD:
    case kInt32POD:
    case kFloat32POD:
        return 4;
    case kUint64POD:
    case kInt64POD:
    case kFloat64POD:
        return 8;
    case kStringPOD:
        return sizeof(std::string);
    case kWstringPOD:
        return sizeof(std::wstring);
    default:
        return 0;
    }
}

namespace {
// Indexed by the enum value in both lookups below, so the order here must match PlainOldDataType.
const char* const kPodNames[] = {"bool_t",    "uint8_t",   "int8_t",   "uint16_t", "int16_t",
                                 "uint32_t",  "int32_t",   "uint64_t", "int64_t",  "float16_t",
                                 "float32_t", "float64_t", "string",   "wstring"};
} // namespace

const char* PODName(PlainOldDataType pod) {
    return pod < kNumPlainOldDataTypes ? kPodNames[pod] : "unknown";
}

PlainOldDataType PODFromName(const std::string& name) {
    for (int i = 0; i < kNumPlainOldDataTypes; ++i) {
        if (name == kPodNames[i]) {
            return static_cast<PlainOldDataType>(i);
        }
    }
    return kUnknownPOD;
}

std::string Digest::str() const {
    static const char* const hex = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (uint8_t b : d) {
        // High half first, so the byte 0xa7 becomes "a7".
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

uint64_t Dimensions::numPoints() const {
    // Without this, the empty product below would report 1 point for dimensions that have none.
    if (m_dims.empty()) {
        return 0;
    }
    uint64_t n = 1;
    for (uint64_t e : m_dims) {
        // Dividing the limit tests for overflow before the multiplication can wrap; a zero extent
        // is let through first because it cannot be a divisor.
        if (e != 0 && n > std::numeric_limits<uint64_t>::max() / e) {
            fail("array dimensions overflow 64 bits");
        }
        n *= e;
    }
    return n;
}

} // namespace Alembic::Util

namespace Alembic::AbcCoreAbstract {

// Splits at ';' and then at the first '=' only, so "a=1;;b;a=2" gives a="1" and b="", and "k=x=y"
// gives k the value "x=y".
MetaData MetaData::parse(const std::string& text) {
    MetaData md;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string token = text.substr(start, end - start);
        if (!token.empty()) {
            size_t eq = token.find('=');
            if (eq == std::string::npos) {
                md.setUnique(token, "");
            } else {
                md.setUnique(token.substr(0, eq), token.substr(eq + 1));
            }
        }
        // Steps past the separator; when no ';' was left, this puts start beyond the text size and
        // ends the loop.
        start = end + 1;
    }
    return md;
}

std::string MetaData::serialize() const {
    std::string out;
    for (const auto& [key, value] : m_pairs) {
        // The first pair adds at least its '=', so an empty result means that no separator is due
        // yet, even for an empty key.
        if (!out.empty()) {
            out += ';';
        }
        out += key;
        out += '=';
        out += value;
    }
    return out;
}

std::string MetaData::get(const std::string& key) const {
    for (const auto& [k, v] : m_pairs) {
        if (k == key) {
            return v;
        }
    }
    return {};
}

bool MetaData::has(const std::string& key) const {
    for (const auto& pair : m_pairs) {
        if (pair.first == key) {
            return true;
        }
    }
    return false;
}

void MetaData::set(const std::string& key, const std::string& value) {
    for (auto& pair : m_pairs) {
        if (pair.first == key) {
            pair.second = value;
            return;
        }
    }
    m_pairs.emplace_back(key, value);
}

void MetaData::setUnique(const std::string& key, const std::string& value) {
    if (!has(key)) {
        m_pairs.emplace_back(key, value);
    }
}

void MetaData::appendOnlyUnique(const MetaData& other) {
    for (const auto& [k, v] : other.m_pairs) {
        setUnique(k, v);
    }
}

TimeSamplingType::TimeSamplingType(uint32_t samplesPerCycle, chrono_t timePerCycle)
    : m_samplesPerCycle(samplesPerCycle), m_tpc(timePerCycle) {
    // An exact comparison works because the marker comes from this same function. Acyclic types
    // drop the given count to 0, since they have no cycle.
    if (timePerCycle == AcyclicTimePerCycle()) {
        m_samplesPerCycle = 0;
    } else if (samplesPerCycle == 0) {
        Util::fail("a cyclic time sampling needs at least one time per cycle");
    }
}

chrono_t TimeSamplingType::AcyclicTimePerCycle() {
    return std::numeric_limits<double>::max() / 32.0;
}

TimeSamplingType::Kind TimeSamplingType::kind() const {
    if (m_tpc == AcyclicTimePerCycle()) {
        return kAcyclic;
    }
    return m_samplesPerCycle <= 1 ? kUniform : kCyclic;
}

TimeSampling::TimeSampling() : m_times{0.0} {}

TimeSampling::TimeSampling(chrono_t timePerCycle, chrono_t startTime)
    : m_type(timePerCycle), m_times{startTime} {}

// The stored times decide the count: a cyclic type of 3 given 2 times becomes a cycle of 2, and
// one given a single time becomes uniform with the same step.
TimeSampling::TimeSampling(const TimeSamplingType& type, std::vector<chrono_t> storedTimes)
    : m_type(type), m_times(std::move(storedTimes)) {
    if (m_times.empty()) {
        Util::fail("a time sampling needs at least one stored time");
    }
    if (type.isAcyclic()) {
        m_type = TimeSamplingType::acyclic();
    } else if (m_times.size() == 1) {
        m_type = TimeSamplingType(type.getTimePerCycle());
    } else if (type.getNumSamplesPerCycle() != m_times.size()) {
        m_type = TimeSamplingType(static_cast<uint32_t>(m_times.size()), type.getTimePerCycle());
    }
}

chrono_t TimeSampling::getSampleTime(index_t index) const {
    if (index < 0) {
        index = 0;
    }
    switch (m_type.kind()) {
    case TimeSamplingType::kUniform:
        return m_times[0] + m_type.getTimePerCycle() * static_cast<double>(index);
    case TimeSamplingType::kCyclic: {
        auto n = static_cast<index_t>(m_times.size());
        // With times {0, 0.25} and a cycle of 1, index 5 takes times[1] and adds 2 whole cycles,
        // giving 2.25.
        return m_times[static_cast<size_t>(index % n)] +
               m_type.getTimePerCycle() * static_cast<double>(index / n);
    }
    case TimeSamplingType::kAcyclic:
    default:
        if (static_cast<uint64_t>(index) >= m_times.size()) {
            Util::fail("sample index past the times of an acyclic time sampling");
        }
        return m_times[static_cast<size_t>(index)];
    }
}

namespace {
constexpr double kTimeTolerance = 1e-5;
}

std::pair<index_t, chrono_t> TimeSampling::getFloorIndex(chrono_t t, index_t n) const {
    if (m_type.isAcyclic()) {
        // getSampleTime fails past the stored times of an acyclic sampling, so the search must not
        // probe there, whatever n the caller passes.
        n = std::min<index_t>(n, static_cast<index_t>(m_times.size()));
    }
    if (n < 1) {
        return {0, 0.0};
    }
    // The last i with time(i) <= t + tolerance; times grow with the index.
    index_t lo = 0;
    index_t hi = n - 1;
    // Establishes what the bisection relies on: time(lo) is at or before t plus the tolerance.
    if (getSampleTime(0) > t + kTimeTolerance) {
        return {0, getSampleTime(0)};
    }
    while (lo < hi) {
        // Rounds up so that lo = mid always advances; rounding down would loop forever once hi is
        // lo + 1. With times 0 to 4 and t = 2.999995, mid goes 2, 3, 4 and the result is 3.
        index_t mid = lo + (hi - lo + 1) / 2;
        if (getSampleTime(mid) <= t + kTimeTolerance) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return {lo, getSampleTime(lo)};
}

std::pair<index_t, chrono_t> TimeSampling::getCeilIndex(chrono_t t, index_t n) const {
    if (m_type.isAcyclic()) {
        n = std::min<index_t>(n, static_cast<index_t>(m_times.size()));
    }
    if (n < 1) {
        return {0, 0.0};
    }
    // The two end checks clamp t to the sample range, leaving only a t strictly between the first
    // and last times for the floor search.
    if (t <= getSampleTime(0)) {
        return {0, getSampleTime(0)};
    }
    if (t >= getSampleTime(n - 1)) {
        return {n - 1, getSampleTime(n - 1)};
    }
    auto floor = getFloorIndex(t, n);
    // A floor within the tolerance already counts as at t: with step 1, t = 2.000005 gives 2,
    // while t = 2.4 gives 3. The index check keeps the + 1 below inside the n samples.
    if (std::fabs(floor.second - t) <= kTimeTolerance || floor.first == n - 1) {
        return floor;
    }
    return {floor.first + 1, getSampleTime(floor.first + 1)};
}

std::pair<index_t, chrono_t> TimeSampling::getNearIndex(chrono_t t, index_t n) const {
    auto floor = getFloorIndex(t, n);
    auto ceil = getCeilIndex(t, n);
    // The <= sends ties to the floor: with step 1, t = 2.5 gives 2. Outside the range, and for n <
    // 1, both searches return the same pair.
    if (std::fabs(t - floor.second) <= std::fabs(ceil.second - t)) {
        return floor;
    }
    return ceil;
}

// Times compare exactly, without the search tolerance. The samples per cycle are left out: an
// acyclic sampling built from a start time holds 1 there and one built from a type holds 0, yet
// both can be equal.
bool TimeSampling::operator==(const TimeSampling& other) const {
    return m_type.kind() == other.m_type.kind() &&
           m_type.getTimePerCycle() == other.m_type.getTimePerCycle() && m_times == other.m_times;
}

size_t ArraySample::size() const {
    return static_cast<size_t>(m_dims.numPoints());
}

// Each constructor fills just one of the three vectors, so the data type must agree with the
// constructor used, or this points at an empty one. The pointer stays owned by the sample.
const void* ArraySample::getData() const {
    switch (m_dataType.getPod()) {
    case Util::kStringPOD:
        return m_strings.data();
    case Util::kWstringPOD:
        return m_wstrings.data();
    default:
        return m_words.data();
    }
}

} // namespace Alembic::AbcCoreAbstract
