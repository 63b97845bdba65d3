/*
 * Turns a node's user-property text, flags and visibility into named parameters on the
 * object-properties plug-in. Both public functions take the same path: find the plug-in's
 * parameter list, read the settings, with defaults for missing properties, work out whether
 * everything is at its default, then attach a use flag followed by the values. All reading comes
 * before the first attachment because the flag goes first and depends on what was read. The values
 * are attached even when the flag is off. With no factory, node or parameter list, nothing is
 * attached.
 */
#include "scene/sceneobject/object_properties.h"

#include "core/text_encoding.h"
#include "platform/host/custattrib.h"
#include "platform/host/inode.h"
#include "platform/host/interface.h"
#include "scene/lang/scene_text_utils.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace KovaScene {

namespace {

// The attribute whose block-0 node tables list wrapper objects.
constexpr Class_ID kWrapperListAttribClassId(0x383332bb, 0x47181f4e);

bool boolProp(INode* node, const MCHAR* key, bool fallback) {
    BOOL value = fallback ? TRUE : FALSE;
    // The call works on value in place; when it reports failure, as for a text such as "maybe",
    // the default is returned whatever value holds.
    if (!node->GetUserPropBool(MSTR(key), value)) {
        return fallback;
    }
    return value != 0;
}

std::string utf8Of(const MSTR& text) {
    // A first call without a buffer measures, a second one writes. The length n leaves out the
    // terminator, hence the extra byte, and a second result outside 1 to n gives an empty string.
    const int n = KUtils::wideToUtf8(text.data(), nullptr, 0);
    if (n <= 0) {
        return {};
    }
    std::string out(size_t(n) + 1, '\0');
    const int written = KUtils::wideToUtf8(text.data(), out.data(), n + 1);
    out.resize(written > 0 && written <= n ? size_t(written) : 0);
    return out;
}

// The text as UTF-8, its first ',' or '.' made the locale's decimal point, read by atof. The
// whole text is converted, whatever its length.
float floatProp(INode* node, const MCHAR* key, float fallback) {
    MSTR text;
    if (!node->GetUserPropString(MSTR(key), text)) {
        return fallback;
    }
    const std::string utf8 = utf8Of(text);
    const lconv* conventions = std::localeconv();
    const size_t point =
        conventions && conventions->decimal_point ? std::strlen(conventions->decimal_point) : 1;
    // One mark may grow into point bytes, and a terminator follows: "1,5" with a one-byte point
    // gets 3 + 1 + 1 = 5 bytes and uses 4.
    std::string local(utf8.size() + point + 1, '\0');
    KUtils::toLocaleDecimal(utf8.c_str(), local.data(), int(local.size()));
    // A property that is present but starts with no number gives 0, not the fallback; trailing
    // text is ignored, so "0.5x" gives 0.5.
    return float(std::atof(local.c_str()));
}

// UTF-16 to the C library's wide characters; a surrogate without its partner becomes U+FFFD.
std::wstring wideOf(const MSTR& text) {
    const std::u16string& s = text.str();
    std::wstring out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char32_t u = s[i];
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000) {
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The result needs a
            // wchar_t of 32 bits. The low half is then stepped over.
            out.push_back(wchar_t(0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00)));
            ++i;
        } else if (u >= 0xD800 && u < 0xE000) {
            out.push_back(wchar_t(0xFFFD));
        } else {
            out.push_back(wchar_t(u));
        }
    }
    return out;
}

// " [ r , g , b ] " with scanf's rules; components not matched stay 0.
KUtils::Color colorProp(INode* node, const MCHAR* key) {
    KUtils::Color c;
    MSTR text;
    if (node->GetUserPropString(MSTR(key), text)) {
        const std::wstring wide = wideOf(text);
        // Matching stops at the first mismatch, so "[ 1 , 2" gives (1, 2, 0) and a missing opening
        // bracket leaves black. Blanks in the format also match no blank at all. The decimal point
        // is the locale's: where that is a comma, "0,5" is one number.
        std::swscanf(wide.c_str(), L" [ %g , %g , %g ] ", &c.r, &c.g, &c.b);
    }
    return c;
}

// Block 0 of the node's first wrapper-list attribute has entries in its table 0 or 1.
bool hasWrapperList(INode* node) {
    ICustAttribContainer* attribs = node->GetCustAttribContainer();
    if (!attribs) {
        return false;
    }
    for (int i = 0; i < attribs->GetNumCustAttribs(); ++i) {
        CustAttrib* a = attribs->GetCustAttrib(i);
        if (!a || a->ClassID() != kWrapperListAttribClassId) {
            continue;
        }
        IParamBlock2* block = a->GetParamBlock(0);
        return block && (block->Count(0) > 0 || block->Count(1) > 0);
    }
    return false;
}

// Both bounds are exclusive, and NaN fails both, so it counts as a changed value.
bool nearOne(float v) {
    return v > 0.999f && v < 1.001f;
}

KUtils::PluginParameterList* parametersOf(KUtils::PluginBase* plugin) {
    return plugin ? static_cast<KUtils::PluginParameterList*>(
                        plugin->getInterface(KUtils::PluginParameterList::kId))
                  : nullptr;
}

} // namespace

void setObjectProperties(KUtils::PluginFactory* factory, INode* node, KUtils::PluginBase* plugin) {
    KUtils::PluginParameterList* params = parametersOf(plugin);
    // parametersOf gives null for a null plug-in and for one without the interface, so this one
    // test covers both.
    if (!factory || !node || !params) {
        return;
    }
    const bool giGenerate = boolProp(node, u"Kova_GI_Generate", true);
    const bool giReceive = boolProp(node, u"Kova_GI_Receive", true);
    const float giGenerateMultiplier = floatProp(node, u"Kova_GI_GenerateMultipier", 1.0f);
    const float giMultiplier = floatProp(node, u"Kova_GI_Multipier", 1.0f);
    const float matteAlpha = floatProp(node, u"Kova_Matte_Alpha", 1.0f);
    const bool matteEnable = boolProp(node, u"Kova_Matte_Enable", false);
    const bool matteShadows = boolProp(node, u"Kova_Matte_Shadows", false);
    const bool secondaryMatte = boolProp(node, u"Kova_Secondary_Matte_Enable", false);
    const bool shadowAlpha = boolProp(node, u"Kova_Matte_ShadowAlpha", false);
    const float shadowBrightness = floatProp(node, u"Kova_Matte_ShadowBrightness", 1.0f);
    const KUtils::Color shadowColor = colorProp(node, u"Kova_Matte_ShadowColor");
    const float reflectionAmount = floatProp(node, u"Kova_Matte_ReflectionAmount", 1.0f);
    const float refractionAmount = floatProp(node, u"Kova_Matte_RefractionAmount", 1.0f);
    const float giAmount = floatProp(node, u"Kova_Matte_GIAmount", 1.0f);
    const bool otherMattesGI = boolProp(node, u"Kova_Matte_GI_OtherMattes", true);
    const bool generateRenderElements = boolProp(node, u"Kova_Generate_Render_Elements", true);
    const bool wrapperList = hasWrapperList(node);

    // Single bounds: values above 1 count as the default.
    const bool defaults =
        giGenerate && giReceive && nearOne(giGenerateMultiplier) && nearOne(giMultiplier) &&
        matteAlpha > 0.999f && !matteEnable && !matteShadows && !secondaryMatte && !shadowAlpha &&
        shadowBrightness > 0.999f && shadowColor.r + shadowColor.g + shadowColor.b < 1e-6f &&
        reflectionAmount > 0.999f && refractionAmount > 0.999f && giAmount > 0.999f &&
        otherMattesGI && generateRenderElements && !wrapperList;

    // A NaN makes its comparison false and so raises the flag. The colour is tested by its sum:
    // (1e-7, 0, 0) still counts as black, and so does a negative sum.
    params->setParameter(factory->newBoolParam("wrapper_use", !defaults));
    // Switch and multiplier become one number: off with a multiplier of 3 gives 0 * 3 = 0.
    params->setParameter(
        factory->newFloatParam("generate_gi", float(giGenerate) * giGenerateMultiplier));
    params->setParameter(factory->newFloatParam("receive_gi", float(giReceive) * giMultiplier));
    params->setParameter(factory->newFloatParam("alpha_contribution", matteAlpha));
    params->setParameter(factory->newBoolParam("matte_surface", matteEnable));
    // An integer, unlike the other switches here: 2 when on, 0 when off.
    params->setParameter(factory->newIntParam("matte_for_secondary_rays", secondaryMatte ? 2 : 0));
    params->setParameter(factory->newBoolParam("shadows", matteShadows));
    params->setParameter(factory->newBoolParam("affect_alpha", shadowAlpha));
    params->setParameter(factory->newFloatParam("shadow_brightness", shadowBrightness));
    params->setParameter(factory->newColorParam("shadow_tint_color", shadowColor));
    params->setParameter(factory->newFloatParam("reflection_amount", reflectionAmount));
    params->setParameter(factory->newFloatParam("refraction_amount", refractionAmount));
    params->setParameter(factory->newFloatParam("gi_amount", giAmount));
    params->setParameter(factory->newBoolParam("no_gi_on_other_mattes", otherMattesGI));
    params->setParameter(factory->newBoolParam("generate_render_elements", generateRenderElements));
}

void setRenderStats(KUtils::PluginFactory* factory, INode* node, KUtils::PluginBase* plugin) {
    KUtils::PluginParameterList* params = parametersOf(plugin);
    if (!factory || !node || !params) {
        return;
    }
    const TimeValue t = GetCOREInterface() ? GetCOREInterface()->GetTime() : 0;
    // GetVisibility takes the parent in, GetLocalVisibility does not: 0.4 under a parent of 0.5
    // gives 0.2 with the first and 0.4 with the second.
    float visibility =
        node->GetInheritVisibility() ? node->GetVisibility(t) : node->GetLocalVisibility(t);
    // Clamping comes before the default test, so 1.5 ends as 1 and counts as the default.
    if (visibility < 0.0f) {
        visibility = 0.0f;
    }
    if (visibility > 1.0f) {
        visibility = 1.0f;
    }
    const bool camera = node->GetPrimaryVisibility() != 0;
    const bool secondary = node->GetSecondaryVisibility() != 0;
    const bool castShadows = node->CastShadows() != 0;
    const bool receiveShadows = node->RcvShadows() != 0;
    const bool visibleToGI = boolProp(node, u"Kova_GI_VisibleToGI", true);
    const bool visibleToReflections = boolProp(node, u"Kova_GI_VisibleToReflections", true);
    const bool visibleToRefractions = boolProp(node, u"Kova_GI_VisibleToRefractions", true);
    // The node's secondary flag overrules both properties, which can switch a kind of ray off but
    // not back on.
    const bool reflections = secondary && visibleToReflections;
    const bool refractions = secondary && visibleToRefractions;

    // With both properties on, the bracketed term equals the secondary flag, so switching that
    // flag off alone raises render_stats_use.
    const bool defaults = visibility > 0.999f && camera && (reflections || refractions) &&
                          castShadows && receiveShadows && visibleToGI && visibleToReflections &&
                          visibleToRefractions;

    params->setParameter(factory->newBoolParam("render_stats_use", !defaults));
    params->setParameter(factory->newIntParam("camera_visibility", camera));
    params->setParameter(factory->newIntParam("reflections_visibility", reflections));
    params->setParameter(factory->newIntParam("refractions_visibility", refractions));
    params->setParameter(factory->newIntParam("gi_visibility", visibleToGI));
    params->setParameter(factory->newIntParam("shadows_visibility", castShadows));
    params->setParameter(factory->newIntParam("shadows_receive", receiveShadows));
    params->setParameter(factory->newFloatParam("visibility", visibility));
}

} // namespace KovaScene
