// The Alembic stand-in's basic vocabulary: its exception, the plain data types of property
// values, sample digests and array dimensions (namespace Alembic::Util).
#pragma once

#include <Imath/ImathBox.h>
#include <Imath/ImathColor.h>
#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>
#include <Imath/half.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace Alembic::Util {

// Every failure of the library: a bad index, an invalid object asked for data, a file that does
// not hold what its headers say. what() is a short reason.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

[[noreturn]] inline void fail(const std::string& message) {
    throw Exception(message);
}

using index_t = int64_t;
using chrono_t = double;
using bool_t = uint8_t;
using float16_t = half;
using float32_t = float;
using float64_t = double;

// The plain data types; the numbers are the ones stored in Ogawa property headers.
enum PlainOldDataType : uint8_t {
    kBooleanPOD = 0,
    kUint8POD,
    kInt8POD,
    kUint16POD,
    kInt16POD,
    kUint32POD,
    kInt32POD,
    kUint64POD,
    kInt64POD,
    kFloat16POD,
    kFloat32POD,
    kFloat64POD,
    kStringPOD,
    kWstringPOD,
    kNumPlainOldDataTypes,
    kUnknownPOD = 127
};

// Bytes of one value of a numeric type; for strings the size of the in-memory string object
// (their stored size varies). 0 for kUnknownPOD.
size_t PODNumBytes(PlainOldDataType pod);
// The name stored in geometry-parameter metadata ("podName"): "bool_t", "float32_t", ...;
// "unknown" for anything else.
const char* PODName(PlainOldDataType pod);
// The type whose PODName is name, kUnknownPOD when none.
PlainOldDataType PODFromName(const std::string& name);

// A 16-byte digest: a sample's key or an object's property or children digest.
struct Digest {
    std::array<uint8_t, 16> d{};

    std::string str() const; // 32 lowercase hex digits
    bool operator==(const Digest&) const = default;
    auto operator<=>(const Digest&) const = default;
};

// The shape of an array sample: one extent per rank; numPoints is their product.
class Dimensions {
public:
    Dimensions() = default;
    explicit Dimensions(uint64_t n) : m_dims{n} {}
    explicit Dimensions(std::vector<uint64_t> dims) : m_dims(std::move(dims)) {}

    size_t rank() const { return m_dims.size(); }
    // The product of the extents; throws when it does not fit 64 bits. 0 for rank 0.
    uint64_t numPoints() const;
    uint64_t operator[](size_t i) const { return m_dims.at(i); }
    const std::vector<uint64_t>& extents() const { return m_dims; }
    bool operator==(const Dimensions&) const = default;

private:
    std::vector<uint64_t> m_dims;
};

} // namespace Alembic::Util
