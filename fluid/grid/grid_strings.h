// The grid module's string table: row labels and combo items. Ids are ours; texts the Parts
// give are exact, the others ours.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace GridStrings {

enum Id : int {
    None = 0,
    SoftBoundaries = 2001,
    BorderOpacityFade,
    ConstantColor,
    SmokeTransparency,
    StopTransp,
    SkipTransp,
    // Combo items.
    ItemBox = 2101,
    ItemLinear,
    ItemSpherical,
    ItemDisabled,
    ItemTemperature,
    ItemSmoke,
    ItemSpeed,
    ItemTextureMap,
    ItemRGB,
    ItemFuel,
    ItemConstantColor,
    ItemSimpleSmoke,
};

// Every entry, for the module's resources.
const std::vector<std::pair<int, std::u16string>>& table();
// The text of an id, empty when there is none.
std::u16string text(int id);

} // namespace GridStrings
