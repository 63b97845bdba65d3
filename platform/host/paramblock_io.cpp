/*
 * Writes a block's parameters as chunks and reads them back. Saving and loading walk the same
 * sequence (type, entry count, then per entry a value, a key count and time and value pairs), so a
 * change to one side needs the same change on the other. On loading, savedTypeCode first turns the
 * stored type into a current code, which must equal the declared type before any value is read.
 * Entries are gathered aside and handed to the block once the whole parameter has been read.
 */
#include "platform/host/paramblock_io.h"

#include "platform/host/chunkio.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Looks at the base type, so a table is saved whenever its element type is. A type added here also
// needs a case in both value functions, or it falls into their string branch.
bool savedType(int type) {
    const int b = baseType(type);
    return b == TYPE_INT || b == TYPE_BOOL || b == TYPE_FLOAT || b == TYPE_WORLD ||
           b == TYPE_POINT3 || b == TYPE_RGBA || b == TYPE_FRGBA || b == TYPE_STRING ||
           b == TYPE_FILENAME;
}

IOResult writeBlockValue(ISave& s, int type, const PB2Value& v) {
    switch (baseType(type)) {
    case TYPE_INT:
    case TYPE_BOOL:
        return s.WriteValue(int32_t(v.i));
    case TYPE_FLOAT:
    case TYPE_WORLD:
        return s.WriteValue(v.f);
    case TYPE_POINT3: {
        const float p[3] = {v.p.x, v.p.y, v.p.z};
        return s.WriteValue(p);
    }
    case TYPE_RGBA:
    case TYPE_FRGBA: {
        // Both colour types write four floats, so a plain colour carries its alpha too and the
        // reader can treat them alike.
        const float c[4] = {v.c.r, v.c.g, v.c.b, v.c.a};
        return s.WriteValue(c);
    }
    default:
        return s.WriteWString(v.s.c_str());
    }
}

IOResult readBlockValue(ILoad& l, const ParamDef& def, PB2Value& v) {
    IOResult r = IO_OK;
    switch (baseType(def.type)) {
    case TYPE_INT:
    case TYPE_BOOL: {
        int32_t i = 0;
        r = l.ReadValue(i);
        // Out-of-range numbers are pulled in, not refused: with a range of 1 to 16, a stored 40
        // loads as 16.
        v.i = def.hasRange ? std::clamp(int(i), def.range_low.i, def.range_high.i) : int(i);
        if (baseType(def.type) == TYPE_BOOL) {
            v.i = v.i != 0;
        }
        break;
    }
    case TYPE_FLOAT:
    case TYPE_WORLD: {
        float f = 0;
        r = l.ReadValue(f);
        // Tested before clamping because std::clamp returns a NaN unchanged, and would turn an
        // infinity into a range limit instead of the default.
        if (!std::isfinite(f)) {
            f = def.def.f;
        }
        v.f = def.hasRange ? std::clamp(f, def.range_low.f, def.range_high.f) : f;
        break;
    }
    case TYPE_POINT3: {
        float p[3] = {};
        r = l.ReadValue(p);
        v.p = Point3(p[0], p[1], p[2]);
        break;
    }
    case TYPE_RGBA:
    case TYPE_FRGBA: {
        float c[4] = {};
        r = l.ReadValue(c);
        v.c = AColor(c[0], c[1], c[2], c[3]);
        break;
    }
    default:
        r = l.readWString(v.s);
        break;
    }
    return r;
}

} // namespace

int savedTypeCode(int32_t code, uint32_t version) {
    // Accepts the table flag and the low 11 bits; any other bit, such as 0x4000, makes the code
    // unknown.
    if (code < 0 || (code & ~(TYPE_TAB | 0x7FF)) != 0) {
        return -1;
    }
    const int tab = code & TYPE_TAB;
    const int base = code & 0x7FF;
    if (version == 1) {
        switch (base) {
        case 21:
            return TYPE_RGBA | tab;
        case 22:
            return TYPE_FRGBA | tab;
        case 23:
            return TYPE_FILENAME | tab;
        case TYPE_RGBA:
        case TYPE_FILENAME:
            return -1; // free codes in version 1
        default:
            return code;
        }
    }
    // For any other version each code is unknown, so loadBlockData skips the parameters instead of
    // misreading them.
    return version == kSceneFileVersion ? code : -1;
}

IOResult saveBlockData(IParamBlock2& block, ISave* isave) {
    for (size_t i = 0; i < block.rawValues().size(); ++i) {
        const ParamDef& def = block.GetDesc()->paramdefs[i];
        if ((def.flags & P_TRANSIENT) || !savedType(def.type)) {
            continue;
        }
        isave->BeginChunk(USHORT(def.ID));
        // After the first failure r stops the remaining writes, yet the code still reaches
        // EndChunk, so BeginChunk is always matched.
        IOResult r = isave->WriteValue(int32_t(def.type));
        r = r == IO_OK ? isave->WriteValue(uint32_t(block.rawValues()[i].size())) : r;
        for (const IParamBlock2::Entry& e : block.rawValues()[i]) {
            r = r == IO_OK ? writeBlockValue(*isave, def.type, e.value) : r;
            r = r == IO_OK ? isave->WriteValue(uint32_t(e.keys.size())) : r;
            for (const IParamBlock2::Key& k : e.keys) {
                r = r == IO_OK ? isave->WriteValue(int32_t(k.t)) : r;
                r = r == IO_OK ? writeBlockValue(*isave, def.type, k.v) : r;
            }
        }
        isave->EndChunk();
        if (r != IO_OK) {
            return r;
        }
    }
    return IO_OK;
}

IOResult loadBlockData(IParamBlock2& block, ILoad* iload) {
    IOResult r;
    while ((r = iload->OpenChunk()) == IO_OK) {
        const int index = block.GetDesc()->IDtoIndex(ParamID(iload->CurChunkID()));
        int32_t type = -1;
        if (index >= 0 && iload->ReadValue(type) != IO_OK) {
            return IO_ERROR;
        }
        type = index >= 0 ? savedTypeCode(type, iload->fileVersion()) : -1;
        // The comparison includes the table flag, so a single float is not loaded into a float
        // table.
        if (index < 0 || type != block.GetDesc()->paramdefs[size_t(index)].type ||
            !savedType(type)) {
            iload->CloseChunk();
            continue;
        }
        const ParamDef& def = block.GetDesc()->paramdefs[size_t(index)];
        uint32_t count = 0;
        // Checked before allocating. An entry takes at least four bytes, so a 24-byte chunk cannot
        // hold more than six, and a corrupt count cannot ask for a huge vector.
        if (iload->ReadValue(count) != IO_OK || count > iload->CurChunkLength() / 4 ||
            (!isTabType(def.type) && count != 1)) {
            return IO_ERROR;
        }
        std::vector<IParamBlock2::Entry> entries(count);
        for (IParamBlock2::Entry& e : entries) {
            uint32_t keys = 0;
            if (readBlockValue(*iload, def, e.value) != IO_OK || iload->ReadValue(keys) != IO_OK ||
                keys > iload->CurChunkLength() / 4) {
                return IO_ERROR;
            }
            for (uint32_t k = 0; k < keys; ++k) {
                IParamBlock2::Key key{};
                int32_t t = 0;
                if (iload->ReadValue(t) != IO_OK || readBlockValue(*iload, def, key.v) != IO_OK) {
                    return IO_ERROR;
                }
                key.t = t;
                // Key times must strictly increase, so a repeated time is malformed too.
                if (!e.keys.empty() && e.keys.back().t >= key.t) {
                    return IO_ERROR;
                }
                e.keys.push_back(std::move(key));
            }
        }
        // A failure above leaves this parameter as it was, though parameters from earlier chunks
        // are already replaced.
        block.setRawEntries(size_t(index), std::move(entries));
        if (iload->CloseChunk() != IO_OK) {
            return IO_ERROR;
        }
    }
    return r == IO_END ? IO_OK : IO_ERROR;
}
