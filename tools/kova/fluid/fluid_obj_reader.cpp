/*
 * Reads OBJ text in a single pass into flat vertex and triangle arrays, skipping lines of other
 * kinds. Because faces are checked as they are met, a vertex must come before the faces that name
 * it. The arrays are appended to, not cleared, and after an error they keep what was read up to
 * the bad line.
 */
#include "tools/kova/fluid/fluid_obj_reader.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace kovatool {

bool readObj(const std::string& path, ObjData& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream s(line);
        std::string kind;
        s >> kind;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (kind == "v") {
            double x, y, z;
            if (!(s >> x >> y >> z) || !std::isfinite(x) || !std::isfinite(y) ||
                !std::isfinite(z)) {
                error = where + "a vertex needs three finite numbers";
                return false;
            }
            out.v.insert(out.v.end(), {float(x), float(y), float(z)});
        } else if (kind == "f") {
            std::vector<int> corners;
            std::string word;
            const long long count = (long long)(out.v.size() / 3);
            while (s >> word) {
                long long i = 0;
                try {
                    // Keeps the part before the first slash, so "7/2/1" gives 7. An empty part or
                    // a number too large for long long makes stoll throw.
                    i = std::stoll(word.substr(0, word.find('/')));
                } catch (...) {
                    error = where + "'" + word + "' is not a vertex index";
                    return false;
                }
                // With 8 vertices so far, 1 becomes 0 and -1 becomes 7, while -9 becomes -1 and is
                // refused.
                const long long index = i < 0 ? count + i : i - 1;
                if (i == 0 || index < 0 || index >= count) {
                    error =
                        where + "the face names vertex " + word + " of " + std::to_string(count);
                    return false;
                }
                corners.push_back(int(index));
            }
            if (corners.size() < 3) {
                error = where + "a face needs three corners";
                return false;
            }
            // Corners a, b, c, d give the triangles a b c and a c d.
            for (size_t k = 1; k + 1 < corners.size(); ++k) {
                out.f.insert(out.f.end(), {corners[0], corners[k], corners[k + 1]});
            }
        }
    }
    return true;
}

} // namespace kovatool
