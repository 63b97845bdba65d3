// The grid module's string table: the rows' labels and combo items. Ids are ours; the texts the
// rows give are exact, the ones the resources hold only in translation are ours.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace GridStrings {

namespace Label {
enum : int {
    SoftBoundaries = 2001,
    BorderOpacityFade = 2002,
    ConstantColor = 2003,
    SampledSmokeTransparency = 2004,
    StopTransp = 2005,
    SkipTransp = 2006,
    EmissivePower = 2007,
    EmissiveColor = 2008,
    DiffuseColor = 2009,
    Transparency = 2010,
    LightPowerOnWorld = 2011,
    LightPowerOnSelf = 2012,
    RadiusMultiplier = 2013,
    SelfShadowing = 2014,
    EmissiveMultiplier = 2015,
    FireOpacityMult = 2016,
    PhysicallyBasedFire = 2017,
    DiffuseMultiplier = 2018,
    ExternalLightTransfer = 2019,
    OwnLightTransfer = 2020,
    ShadowStrength = 2021,
    Bias = 2022,
    HeatHaze = 2023,
    ThresholdLevel = 2024,
    VelocityMultiplier = 2025,
    ThresholdLevelMap = 2026,
    ThresholdLevelT = 2027,
    ThresholdLevelSm = 2028,
    ThresholdLevelV = 2029,
    Internal = 2030,
    OceanLevel = 2031,
    DisplacementMult = 2032,
    CacheIndex = 2033,
    PlaybackMode = 2034,
    GridXCells = 2035,
    GridYCells = 2036,
    GridZCells = 2037,
};
} // namespace Label

namespace Item {
enum : int {
    Box = 2101,
    Linear = 2102,
    Spherical = 2103,
    Disabled = 2104,
    Temperature = 2105,
    Smoke = 2106,
    Speed = 2107,
    TextureMap = 2108,
    RGB = 2109,
    Fuel = 2110,
    ConstantColor = 2111,
    SimpleSmoke = 2112,
    DonTUseOpacityTexture = 2113,
    MultiplyOpacityByTexture = 2114,
    FireOpacityFromTexture = 2115,
    NoneText = 2116,
    RayTraced = 2117,
    GridBased = 2118,
    Inverse = 2119,
    InverseSquare = 2120,
    UseSmokeOpacity = 2121,
    FullyVisible = 2122,
    UseOwnOpacity = 2123,
    RayTracedGIOnly = 2124,
    Approximate = 2125,
    ApproximateShadows = 2126,
    Volumetric = 2127,
    VolumetricGeometryKova = 2128,
    VolumetricHeatHazeKova = 2129,
    IsosurfaceKova = 2130,
    Mesh = 2131,
    OceanMesh = 2132,
    CapMesh = 2133,
    GradientDriven = 2134,
    SurfaceDriven = 2135,
    Vector = 2136,
    Advection = 2137,
    Interpolation = 2138,
    PreciseTracing = 2139,
    CacheIndex = 2140,
    Loop = 2141,
    ParticleChannel3 = 2142,
    Size = 2143,
    Viscosity = 2144,
    XAxis = 2145,
    YAxis = 2146,
    ZAxis = 2147,
    Always = 2148,
    DonTPreviewCaches = 2149,
    Particles = 2150,
};
} // namespace Item

// Every entry, for the module's resources.
const std::vector<std::pair<int, std::u16string>>& table();
// The text of an id, empty when there is none.
std::u16string text(int id);

} // namespace GridStrings
