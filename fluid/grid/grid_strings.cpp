/*
 * Maps string ids to the texts of labels and combo items, kept in one static list that table()
 * returns by reference and text() searches from the front.
 */
#include "fluid/grid/grid_strings.h"

namespace GridStrings {

const std::vector<std::pair<int, std::u16string>>& table() {
    static const std::vector<std::pair<int, std::u16string>> entries = {
        {SoftBoundaries, u"Soft boundaries"},
        {BorderOpacityFade, u"Border Opacity Fade"},
        {ConstantColor, u"Constant color"},
        {SmokeTransparency, u"Smoke transparency"},
        {StopTransp, u"Stop transp"},
        {SkipTransp, u"Skip transp"},
        {ItemBox, u"Box"},
        {ItemLinear, u"Linear"},
        {ItemSpherical, u"Spherical"},
        {ItemDisabled, u"Disabled"},
        {ItemTemperature, u"Temperature"},
        {ItemSmoke, u"Smoke"},
        {ItemSpeed, u"Speed"},
        {ItemTextureMap, u"Texture map"},
        {ItemRGB, u"RGB"},
        {ItemFuel, u"Fuel"},
        {ItemConstantColor, u"Constant color"},
        {ItemSimpleSmoke, u"Simple Smoke"},
    };
    return entries;
}

std::u16string text(int id) {
    // The first matching id wins; an unknown id runs through to the empty string, which callers
    // can test with empty().
    for (const auto& [key, value] : table()) {
        if (key == id) {
            return value;
        }
    }
    return {};
}

} // namespace GridStrings
