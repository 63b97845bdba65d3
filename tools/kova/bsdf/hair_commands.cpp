// kova bsdf hair-tables | hair-norm: the hair BSDF's sampling tables and sphere normalisations.
#include "shader/bsdf/hair_tables.h"
#include "tools/kova/command.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace kovatool {

namespace {

using namespace KUtils;

// Prints single distributions out of the hair sampling tables and the sphere normalisations of the
// hair lobes. For hair-tables, processHairTables supplies the tables, one is picked by name and
// the entries of one cell are printed. For hair-norm, the checked options go straight to hairNormR
// and, when an azimuth width is given, to hairNormTT. A bad value in either command ends in this
// function, which flushes earlier output, writes the message and returns the exit status 1.
int fail(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "kova bsdf: %s\n", message.c_str());
    return 1;
}

// --- hair-tables

struct TablesArgs {
    std::string table;
    std::string cell = "0,0";
};

int runTables(const TablesArgs& a) {
    const HairTablePointers t = processHairTables();
    // The option names differ from the field names: lobe is the transmission field and sine the
    // diffuse one. Any other name ends as null and is refused below.
    const HairLobeTable* table = a.table == "longitudinal" ? t.primary
                                 : a.table == "lobe"       ? t.transmission
                                 : a.table == "sine"       ? t.diffuse
                                                           : nullptr;
    if (!table) {
        return fail("--table " + a.table + ": expected longitudinal, lobe or sine");
    }
    int i = -1, j = -1;
    char rest = 0;
    // Exactly two conversions must succeed. The trailing %c finds leftover text: "3,4x" converts
    // three items and "3" only one, so both are refused. So is "3,4 ", because %c takes a blank as
    // a character.
    if (std::sscanf(a.cell.c_str(), "%d,%d%c", &i, &j, &rest) != 2) {
        return fail("--cell " + a.cell + ": expected I,J");
    }
    if (i < 0 || j < 0 || i >= table->d0 || j >= table->d1) {
        return fail("--cell " + a.cell + ": expected I in 0.." + std::to_string(table->d0 - 1) +
                    " and J in 0.." + std::to_string(table->d1 - 1));
    }
    // Cells lie row by row, each with n consecutive entries. In a 50 x 50 table with n = 50, cell
    // 2,3 starts at (50 x 2 + 3) x 50 = 5150. The range check above has to come first, as nothing
    // here bounds the offset.
    const float* row = table->cdf.get() + (size_t(table->d1) * i + j) * size_t(table->n);
    for (int k = 0; k < table->n; ++k) {
        std::printf(k ? " %.9g" : "%.9g", row[k]);
    }
    std::printf("\n");
    return 0;
}

const Command<TablesArgs> kTables{
    "bsdf hair-tables", "print one distribution of the hair sampling tables",
    "Prints the 50 entries of cell I,J's cumulative distribution of the table, on one line:\n"
    "longitudinal (roughness (I/49)^2, outgoing cosine 2J/49 - 1; 50 x 50), lobe (the\n"
    "transmission lobe, the same cells) or sine ((2/pi) sin theta; the one cell 0,0).\n",
    [](CLI::App& app, TablesArgs& a) {
        app.add_option("--table", a.table, "longitudinal, lobe or sine")
            ->required()
            ->type_name("NAME");
        app.add_option("--cell", a.cell, "the cell (default 0,0)")->type_name("I,J");
    },
    runTables};

// --- hair-norm

struct NormArgs {
    double sigma = 0.0;
    double cosine = 0.0;
    // The starting -1 is outside the accepted 0..1 and is read only once hasSigmaPhi is set.
    double sigmaPhi = -1.0;
    bool hasSigmaPhi = false;
};

int runNorm(const NormArgs& a) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(a.sigma >= 0.0 && a.sigma <= 1.0)) {
        return fail("--sigma " + std::to_string(a.sigma) + ": expected 0..1");
    }
    if (!(a.cosine >= -1.0 && a.cosine <= 1.0)) {
        return fail("--cos " + std::to_string(a.cosine) + ": expected -1..1");
    }
    if (a.hasSigmaPhi && !(a.sigmaPhi >= 0.0 && a.sigmaPhi <= 1.0)) {
        return fail("--sigma-phi " + std::to_string(a.sigmaPhi) + ": expected 0..1");
    }
    std::printf("normR %.9g\n", hairNormR(float(a.sigma), float(a.cosine)));
    if (a.hasSigmaPhi) {
        std::printf("normTT %.9g\n",
                    hairNormTT(float(a.sigma), float(a.cosine), float(a.sigmaPhi)));
    }
    return 0;
}

const Command<NormArgs> kNorm{
    "bsdf hair-norm", "the hair lobes' sphere normalisations",
    "Prints \"normR N\", (1 / 2 pi) x the integral over the sphere of the reflection lobe of\n"
    "width S for the view (-sqrt(1 - C^2), 0, C) and the tangent (0, 0, 1) by 10000\n"
    "quasi-random directions, and with --sigma-phi \"normTT N\", the transmission lobe's with\n"
    "azimuth width P (computed directly, not read from the tables' caches).\n",
    [](CLI::App& app, NormArgs& a) {
        app.add_option("--sigma", a.sigma, "the longitudinal width, 0..1")
            ->required()
            ->type_name("S");
        app.add_option("--cos", a.cosine, "the view's sine along the hair, -1..1")
            ->required()
            ->type_name("C");
        // Sets the value and the flag together, so hasSigmaPhi tells whether the option was given.
        // The callback holds a by reference, so a must still exist when the options are parsed.
        app.add_option_function<double>(
               "--sigma-phi",
               [&a](const double& v) {
                   a.sigmaPhi = v;
                   a.hasSigmaPhi = true;
               },
               "the transmission's azimuth width, 0..1")
            ->type_name("P");
    },
    runNorm};

} // namespace

} // namespace kovatool
