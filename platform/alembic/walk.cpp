/*
 * Turns property samples into text and walks object and property trees. The scalar and array
 * readers fetch one sample through the property interface and hand its memory to valuesText, which
 * formats it according to the plain type. The two walkers recurse depth first and call back on a
 * parent before its contents. readEverything combines both parts to force reads across a whole
 * tree, throwing the text away, so that damaged data shows up as an exception.
 */
#include "platform/alembic/walk.h"

#include <charconv>
#include <cstring>

namespace Alembic::Abc {

std::string podShortName(PlainOldDataType pod) {
    std::string name = PODName(pod);
    // The size test comes first so that size() - 2 cannot wrap on a very short name. "float32_t"
    // becomes "float32", while a name without the suffix stays as it is.
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "_t") == 0) {
        name.resize(name.size() - 2);
    }
    return name;
}

namespace {

template <class T>
std::string number(T v) {
    // 64 bytes hold the longest text of the integer and floating types used here, so the
    // conversion cannot run out of room.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

std::string narrow(const std::wstring& w) {
    std::string out;
    for (wchar_t c : w) {
        // Lossy on purpose of plain output: a character of 128 or above becomes a single '?'.
        out.push_back(c < 128 ? static_cast<char>(c) : '?');
    }
    return out;
}

// Text of n values of pod laid out at data.
std::vector<std::string> valuesText(PlainOldDataType pod, const void* data, size_t n) {
    // For the two string types data must point to an array of std::string or std::wstring objects,
    // not to stored characters; for the others it is packed values.
    std::vector<std::string> out;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
        switch (pod) {
        case kBooleanPOD:
            out.push_back(bytes[i] ? "true" : "false");
            break;
        case kStringPOD:
            out.push_back(quoted(static_cast<const std::string*>(data)[i]));
            break;
        case kWstringPOD:
            out.push_back(quoted(narrow(static_cast<const std::wstring*>(data)[i])));
            break;
        default: {
            size_t size = PODNumBytes(pod);
            const uint8_t* at = bytes + i * size;
            // The argument only supplies the type to read. Copying the bytes out avoids any
            // alignment demand on data.
            auto load = [&](auto v) {
                std::memcpy(&v, at, sizeof v);
                return v;
            };
            switch (pod) {
            case kUint8POD:
                out.push_back(number(load(uint8_t{})));
                break;
            case kInt8POD:
                out.push_back(number(load(int8_t{})));
                break;
            case kUint16POD:
                out.push_back(number(load(uint16_t{})));
                break;
            case kInt16POD:
                out.push_back(number(load(int16_t{})));
                break;
            case kUint32POD:
                out.push_back(number(load(uint32_t{})));
                break;
            case kInt32POD:
                out.push_back(number(load(int32_t{})));
                break;
            case kUint64POD:
                out.push_back(number(load(uint64_t{})));
                break;
            case kInt64POD:
                out.push_back(number(load(int64_t{})));
                break;
            case kFloat16POD:
                // std::to_chars has no overload for half, so the value is widened to float, which
                // represents it exactly.
                out.push_back(number(static_cast<float>(load(half{}))));
                break;
            case kFloat32POD:
                out.push_back(number(load(float{})));
                break;
            case kFloat64POD:
                out.push_back(number(load(double{})));
                break;
            default:
                // A type without a case still yields one entry per value, and its bytes are not
                // read.
                out.push_back("?");
            }
        }
        }
    }
    return out;
}

} // namespace

std::vector<std::string> scalarValuesText(const IScalarProperty& p, index_t index, size_t max) {
    const DataType& type = p.getDataType();
    size_t extent = type.getExtent();
    std::vector<std::string> out;
    if (type.getPod() == kStringPOD) {
        std::vector<std::string> v(extent);
        p.get(v.data(), ISampleSelector(index));
        out = valuesText(kStringPOD, v.data(), extent);
    } else if (type.getPod() == kWstringPOD) {
        std::vector<std::wstring> v(extent);
        p.get(v.data(), ISampleSelector(index));
        out = valuesText(kWstringPOD, v.data(), extent);
    } else {
        // Whole 64-bit words give the buffer alignment for the widest numeric type, with the byte
        // count rounded up: 12 bytes need (12 + 7) / 8 = 2 words.
        std::vector<uint64_t> buf((type.getNumBytes() + 7) / 8);
        p.get(buf.data(), ISampleSelector(index));
        out = valuesText(type.getPod(), buf.data(), extent);
    }
    // The read fills the full extent, so max can only trim the finished text.
    if (out.size() > max) {
        out.resize(max);
    }
    return out;
}

std::vector<std::string> arrayValuesText(const IArrayProperty& p, index_t index, size_t max) {
    ArraySamplePtr s;
    p.get(s, ISampleSelector(index));
    // Counts single values, not elements: 5 points of extent 3 make 15 values, and a max of 4 ends
    // after the first value of the second point.
    size_t n = s->size() * s->getDataType().getExtent();
    return valuesText(s->getDataType().getPod(), s->getData(), std::min(n, max));
}

void forEachObject(const IObject& object, const std::function<void(const IObject&)>& visit) {
    visit(object);
    for (size_t i = 0; i < object.getNumChildren(); ++i) {
        forEachObject(object.getChild(i), visit);
    }
}

namespace {

void propertiesBelow(const ICompoundProperty& compound, const std::string& prefix,
                     const std::function<void(const std::string&, const PropertyHeader&,
                                              const ICompoundProperty&)>& visit) {
    for (size_t i = 0; i < compound.getNumProperties(); ++i) {
        const PropertyHeader& h = compound.getPropertyHeader(i);
        // The empty prefix of the top level adds no slash, giving ".geom" and then ".geom/P" for
        // its child.
        std::string path = prefix.empty() ? h.getName() : prefix + "/" + h.getName();
        // visit receives the direct parent, so a callback can open the property from that compound
        // and h.getName().
        visit(path, h, compound);
        if (h.isCompound()) {
            propertiesBelow(ICompoundProperty(compound, h.getName()), path, visit);
        }
    }
}

} // namespace

void forEachProperty(const ICompoundProperty& compound,
                     const std::function<void(const std::string&, const PropertyHeader&,
                                              const ICompoundProperty&)>& visit) {
    propertiesBelow(compound, "", visit);
}

size_t readEverything(const IObject& top) {
    // Counts top itself too, so an object without children gives 1.
    size_t objects = 0;
    forEachObject(top, [&](const IObject& o) {
        ++objects;
        Digest d;
        o.getPropertiesHash(d);
        forEachProperty(o.getProperties(), [](const std::string&, const PropertyHeader& h,
                                              const ICompoundProperty& parent) {
            if (h.isCompound()) {
                // Nothing to read in a compound itself; forEachProperty descends into it after
                // this callback returns.
                return;
            }
            if (h.isScalar()) {
                IScalarProperty p(parent, h.getName());
                // Without samples there is no last index, and the unsigned count minus 1 would
                // wrap. With one sample, 0 and last coincide and it is read twice.
                if (p.getNumSamples() > 0) {
                    auto last = static_cast<index_t>(p.getNumSamples() - 1);
                    scalarValuesText(p, 0, 4);
                    scalarValuesText(p, last, 4);
                }
            } else {
                IArrayProperty p(parent, h.getName());
                if (p.getNumSamples() > 0) {
                    auto last = static_cast<index_t>(p.getNumSamples() - 1);
                    // The limit of 4 keeps the text short; the sample is still fetched in full by
                    // the property's get.
                    arrayValuesText(p, 0, 4);
                    arrayValuesText(p, last, 4);
                    Digest key;
                    p.getKey(key, ISampleSelector(last));
                }
            }
        });
    });
    return objects;
}

} // namespace Alembic::Abc
