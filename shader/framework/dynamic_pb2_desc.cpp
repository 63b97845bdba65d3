/*
 * Hands out ids for run-time parameter blocks and builds the block descriptors, either tweak by
 * tweak or as a fixed layout of 24 slots. DynamicPB2Desc works as a cursor: addParam() declares
 * the parameter at currentId and records its type, the option calls refine that same parameter,
 * addUI() chooses a control by the recorded type and draws control ids from nextControlId, and
 * nextParam() moves on. addTweakParams() runs this cycle for a tweak's value and again for its
 * map. attachClassDesc() ties the descriptor to its class.
 */
#include "shader/framework/dynamic_pb2_desc.h"

#include <chrono>
#include <string>

namespace KovaShader {

// The seed comes from the clock, so the order of ids differs between runs and nothing may rely on
// a block getting the same id again.
BlockIdSet::BlockIdSet()
    : bits_(size_t(kIdCount), false),
      generator_(uint32_t(std::chrono::system_clock::now().time_since_epoch().count())) {}

// An id outside the range counts as unused: 7 maps to bit -1 and gives false, while 8 is bit 0.
bool BlockIdSet::isUsed(int id) const {
    const int bit = id - kFirstId;
    return bit >= 0 && bit < kIdCount && bits_[size_t(bit)];
}

void BlockIdSet::clear() {
    bits_.assign(size_t(kIdCount), false);
    used_ = 0;
}

BlockID BlockIdSet::take() {
    // Relies on used_ matching the number of set bits. The result 0 lies below kFirstId, so it
    // cannot be mistaken for a real id.
    if (used_ >= kIdCount) {
        return 0;
    }
    const int start = int(generator_() % uint32_t(kIdCount));
    // A taken draw goes on to the next free id: one pass over the set at most.
    for (int step = 0; step < kIdCount; ++step) {
        // The search wraps at the end: if the draw is 32751 (id 32759) and taken, the next
        // candidate is 0 (id 8).
        const int r = (start + step) % kIdCount;
        if (!bits_[size_t(r)]) {
            bits_[size_t(r)] = true;
            ++used_;
            return BlockID(r + kFirstId);
        }
    }
    return 0;
}

void BlockIdSet::release(int id) {
    const int bit = id - kFirstId;
    // Testing the bit makes a second release of the same id do nothing, so used_ is not lowered
    // twice. Ids below 8, such as the static block's 1, are ignored.
    if (bit >= 0 && bit < kIdCount && bits_[size_t(bit)]) {
        bits_[size_t(bit)] = false;
        --used_;
    }
}

BlockIdSet& runtimeBlockIds() {
    // Built on the first call and kept until the program ends.
    static BlockIdSet set;
    return set;
}

// The descriptor gets a null class descriptor here. The link is made later by attachClassDesc(),
// once the parameters have been declared.
DynamicPB2Desc::DynamicPB2Desc(BlockID blockId, const MCHAR* internalName, ClassDesc2* classDesc,
                               int flags, ParamID firstParamId, int firstControlId)
    : desc(new ParamBlockDesc2(blockId, internalName, 0, nullptr, flags, 0)), classDesc(classDesc),
      currentId(firstParamId), nextControlId(firstControlId) {}

void DynamicPB2Desc::addParam(const MCHAR* internalName, int type, int flags, int tableSize) {
    // A table passes its size as an extra argument ahead of the flags, so the two forms need
    // separate calls.
    if (tableSize != 0) {
        desc->AddParam(currentId, internalName, type, tableSize, flags, 0, p_end);
    } else {
        desc->AddParam(currentId, internalName, type, flags, 0, p_end);
    }
    currentType = type;
}

void DynamicPB2Desc::setSubTexNo(int n) {
    desc->ParamOption(currentId, p_subtexno, n < 0 ? int(currentId) : n, p_end);
}

namespace {

// Spinners of a table of n entries: the 2n controls from c + 2n - 1 down to c.
void addTableSpinners(ParamBlockDesc2* desc, ParamID id, EditSpinnerType edit, int n, int c,
                      float scale) {
    // Control ids run downwards: n = 3 and c = 10 give 15, 14, 13, 12, 11, 10, two per entry.
    const auto ctl = [c, n](int i) { return c + 2 * n - 1 - i; };
    // The length of an argument list is fixed at compile time, so each table size has its own
    // call.
    switch (n) {
    case 2:
        desc->ParamOption(id, p_ui, TYPE_SPINNER, edit, ctl(0), ctl(1), ctl(2), ctl(3), scale,
                          p_end);
        break;
    case 3:
        desc->ParamOption(id, p_ui, TYPE_SPINNER, edit, ctl(0), ctl(1), ctl(2), ctl(3), ctl(4),
                          ctl(5), scale, p_end);
        break;
    case 4:
        desc->ParamOption(id, p_ui, TYPE_SPINNER, edit, ctl(0), ctl(1), ctl(2), ctl(3), ctl(4),
                          ctl(5), ctl(6), ctl(7), scale, p_end);
        break;
    default:
        break;
    }
}

} // namespace

// Must follow addParam() for the same parameter, since the choice rests on currentType. The cases
// that leave the switch with break use one control id, counted at the end; the others count their
// own and return.
void DynamicPB2Desc::addUI(float scale, int fileHint) {
    const int c = nextControlId;
    const int type = currentType;
    switch (type) {
    case TYPE_INT:
    case TYPE_FLOAT:
        // A spinner needs two controls, passed as c + 1 and then c: starting at 0 it gets 1 and 0,
        // and the next parameter starts at 2.
        desc->ParamOption(currentId, p_ui, TYPE_SPINNER,
                          type == TYPE_INT ? EDITTYPE_INT : EDITTYPE_FLOAT, c + 1, c, scale, p_end);
        nextControlId += 2;
        return;
    case TYPE_BOOL:
        desc->ParamOption(currentId, p_ui, TYPE_SINGLECHECKBOX, c, p_end);
        break;
    case TYPE_RGBA:
    case TYPE_FRGBA:
        desc->ParamOption(currentId, p_ui, TYPE_COLORSWATCH, c, p_end);
        break;
    case TYPE_BITMAP:
        desc->ParamOption(currentId, p_ui, TYPE_BITMAPBUTTON, c, p_end);
        break;
    case TYPE_MTL:
        desc->ParamOption(currentId, p_ui, TYPE_MTLBUTTON, c, p_end);
        break;
    case TYPE_TEXMAP:
        desc->ParamOption(currentId, p_ui, TYPE_TEXMAPBUTTON, c, p_end);
        break;
    case TYPE_STRING:
        desc->ParamOption(currentId, p_ui, TYPE_EDITBOX, c, p_end);
        break;
    case TYPE_FLOAT_TAB:
    case TYPE_INT_TAB:
    case TYPE_BOOL_TAB: {
        // The size is read back from the declared parameter. Tables outside 2 ... 4 entries get no
        // control and use up no ids. Bool tables share the integer spinners.
        const int n = desc->GetParamDef(currentId).tableSize;
        if (n >= 2 && n <= 4) {
            addTableSpinners(desc, currentId,
                             type == TYPE_FLOAT_TAB ? EDITTYPE_FLOAT : EDITTYPE_INT, n, c, scale);
            nextControlId += 2 * n;
        }
        return;
    }
    case TYPE_FILENAME:
        // Only the low two bits count: 1 gives an open button, 2 a save button, and 0 or 3 no
        // button and no control id. The asset type is set in each of these cases.
        if ((fileHint & 3) == 1) {
            desc->ParamOption(currentId, p_ui, TYPE_FILEOPENBUTTON, c, p_end);
            nextControlId += 1;
        } else if ((fileHint & 3) == 2) {
            desc->ParamOption(currentId, p_ui, TYPE_FILESAVEBUTTON, c, p_end);
            nextControlId += 1;
        }
        desc->ParamOption(currentId, p_assetTypeID, 7, p_end);
        return;
    default:
        return;
    }
    nextControlId += 1;
}

void DynamicPB2Desc::nextParam() {
    currentId = ParamID(currentId + 1);
    // 255 matches no case in addUI(), so a call made before the next addParam() adds nothing.
    currentType = 255;
}

void DynamicPB2Desc::attachClassDesc() {
    desc->SetClassDesc(classDesc);
}

// Normally uses two consecutive parameter ids, so starting from id 0 tweak 3 gets 6 and 7. This
// numbering holds as long as the tweaks before it declared a value parameter too.
void addTweakParams(DynamicPB2Desc& b, const OSLTweak& tweak, int k) {
    const std::u16string name = KovaHost::utf8ToUtf16(tweak.name.c_str());
    const int type = tweak.type;
    const TweakValue& v = tweak.value;
    bool declared = true;
    switch (type) {
    case TweakBool:
        b.addParam(name.c_str(), TYPE_BOOL, P_ANIMATABLE);
        b.desc->ParamOption(b.currentId, p_default, v.i[0], p_end);
        b.addUI(-1.0f, 0);
        break;
    case TweakInt:
        b.addParam(name.c_str(), TYPE_INT, P_ANIMATABLE);
        b.desc->ParamOption(b.currentId, p_default, v.i[0], p_end);
        b.desc->ParamOption(b.currentId, p_range, tweak.intMin, tweak.intMax, p_end);
        b.addUI(tweak.sensitivity, 0);
        break;
    case TweakFloat:
        b.addParam(name.c_str(), TYPE_FLOAT, P_ANIMATABLE);
        b.desc->ParamOption(b.currentId, p_default, v.f[0], p_end);
        b.desc->ParamOption(b.currentId, p_range, tweak.floatMin, tweak.floatMax, p_end);
        b.addUI(tweak.sensitivity, 0);
        break;
    case TweakFloat3:
        b.addParam(name.c_str(), TYPE_FLOAT_TAB, P_ANIMATABLE, 3);
        // The table's entries share the default 0; the tweak's own three values are not written
        // into the descriptor.
        b.desc->ParamOption(b.currentId, p_default, 0.0f, p_end);
        b.desc->ParamOption(b.currentId, p_range, tweak.floatMin, tweak.floatMax, p_end);
        b.addUI(tweak.sensitivity, 0);
        break;
    case TweakColor:
        b.addParam(name.c_str(), TYPE_RGBA, P_ANIMATABLE);
        b.desc->ParamOption(b.currentId, p_default, Color(v.f[0], v.f[1], v.f[2]), p_end);
        b.addUI(-1.0f, 0);
        break;
    case TweakTexture:
        b.addParam(name.c_str(), TYPE_TEXMAP, 0);
        // A texture tweak is itself the map, so it takes sub-texture number k and its companion
        // below goes without one.
        b.setSubTexNo(k);
        b.addUI(-1.0f, 0);
        break;
    case TweakString:
        b.addParam(name.c_str(), TYPE_STRING, 0);
        b.desc->ParamOption(b.currentId, p_default, u"", p_end);
        b.addUI(-1.0f, 0);
        break;
    default:
        declared = false;
        break;
    }
    // With an unlisted type the cursor stays put, and the companion map takes the id the value
    // would have had.
    if (declared) {
        b.nextParam();
    }
    const std::u16string mapName = name + u"_tex";
    b.addParam(mapName.c_str(), TYPE_TEXMAP, 0);
    // The companion is declared in any case, which keeps the ids in step. For textures, strings
    // and tweaks with presets it has no sub-texture number and no control, so nextControlId does
    // not move.
    if (type != TweakTexture && type != TweakString && tweak.presets.count() == 0) {
        b.setSubTexNo(k);
        b.addUI(-1.0f, 0);
    }
    b.nextParam();
}

const MCHAR* staticTweakBlockName(bool material) {
    return material ? u"KovaOSLMtl tweaks" : u"KovaOSLTex tweaks";
}

const MCHAR* runtimeTweakBlockName(bool material) {
    // Swapping the flag gives one plug-in's static and run-time blocks different names: a
    // material's run-time block is "KovaOSLTex tweaks".
    return staticTweakBlockName(!material);
}

ParamBlockDesc2* declareStaticTweakBlock(ClassDesc2* cd, bool material) {
    auto* d = new ParamBlockDesc2(1, staticTweakBlockName(material), 0, cd, 0, 0);
    for (int k = 0; k < 24; ++k) {
        // Slot k owns controls from 1000 + 50k and parameter ids from 500 + 10k. Slot 23 has 2150
        // ... 2179 and 730 ... 738, so neighbouring slots never overlap.
        const int b = 1000 + 50 * k;
        const auto id = [k](int j) { return ParamID(500 + 10 * k + j); };
        d->AddParam(id(0), u"", TYPE_BOOL, 0, 0, p_default, FALSE, p_ui, TYPE_SINGLECHECKBOX, b,
                    p_end);
        // Entry i pairs control b + 1 + i with b + 5 + i, which in slot 0 makes 1001 with 1005 and
        // 1002 with 1006. The next two tables repeat the pattern 8 and 16 higher.
        d->AddParam(id(1), u"", TYPE_INT_TAB, 4, 0, 0, p_default, 0, p_range, 0, 1, p_ui,
                    TYPE_SPINNER, EDITTYPE_INT, b + 1, b + 5, b + 2, b + 6, b + 3, b + 7, b + 4,
                    b + 8, SPIN_AUTOSCALE, p_end);
        d->AddParam(id(2), u"", TYPE_INT_TAB, 4, 0, 0, p_default, 0, p_range, -1000000000,
                    1000000000, p_ui, TYPE_SPINNER, EDITTYPE_INT, b + 9, b + 13, b + 10, b + 14,
                    b + 11, b + 15, b + 12, b + 16, SPIN_AUTOSCALE, p_end);
        d->AddParam(id(3), u"", TYPE_FLOAT_TAB, 4, 0, 0, p_default, 0.0f, p_range, -1e9f, 1e9f,
                    p_ui, TYPE_SPINNER, EDITTYPE_FLOAT, b + 17, b + 21, b + 18, b + 22, b + 19,
                    b + 23, b + 20, b + 24, SPIN_AUTOSCALE, p_end);
        d->AddParam(id(4), u"", TYPE_RGBA, 0, 0, p_default, Color(0, 0, 0), p_ui, TYPE_COLORSWATCH,
                    b + 25, p_end);
        // The bitmap has no control; b + 26 is skipped and the map button keeps b + 27.
        d->AddParam(id(5), u"", TYPE_BITMAP, 0, 0, p_end);
        // The slot number doubles as the sub-texture number, giving 0 ... 23.
        d->AddParam(id(6), u"", TYPE_TEXMAP, 0, 0, p_subtexno, k, p_ui, TYPE_TEXMAPBUTTON, b + 27,
                    p_end);
        d->AddParam(id(7), u"", TYPE_FRGBA, 0, 0, p_default, AColor(0, 0, 0, 1), p_ui,
                    TYPE_COLORSWATCH_FRGBA, b + 28, p_end);
        d->AddParam(id(8), u"", TYPE_STRING, 0, 0, p_default, u"", p_ui, TYPE_EDITBOX, b + 29,
                    p_end);
    }
    return d;
}

} // namespace KovaShader
