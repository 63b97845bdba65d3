/*
 * Turns the bytes of a library file into a list of materials, or into the first fault with its
 * file and line. readKvmatLibrary reads the whole file, cuts it at newlines and hands each line to
 * Parser::line, which splits it into tokens and moves a small state on: header seen, material
 * open, keys given so far. Parser::finish has to follow the last line, because only there can a
 * missing header in an empty file or an unclosed material be noticed. Materials gather in a local
 * list that reaches the caller only when the whole file has passed.
 */
#include "platform/mtlkvmat/kvmat_format.h"

#include "platform/os/regular_file.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

namespace KUtils {

namespace {

struct Token {
    std::string text;
    // Kept because the grammar tells the two apart: keywords and numbers must be bare, names and
    // paths must be quoted.
    bool quoted;
};

struct Fault {
    // Counted from 1; 0 stands for the file as a whole.
    int line;
    std::string text;
};

// The line's tokens: words and quoted texts ("\"" and "\\" escapes); a '#' outside quotes ends
// the line. False with the fault's text.
bool tokenize(std::string_view line, std::vector<Token>& tokens, std::string& why) {
    tokens.clear();
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c == '#') {
            break;
        }
        if (c == '"') {
            std::string text;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char d = line[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (d == '\\') {
                    // The first test also catches a backslash at the very end of the line, where
                    // there is no character to look at.
                    if (i + 1 >= line.size() || (line[i + 1] != '"' && line[i + 1] != '\\')) {
                        why = "unknown escape in a quoted text (only \\\" and \\\\)";
                        return false;
                    }
                    text += line[i + 1];
                    i += 2;
                    continue;
                }
                text += d;
                ++i;
            }
            if (!closed) {
                why = "unterminated quote";
                return false;
            }
            // So "a"x is a fault, while "a"#note is accepted with the comment cut off.
            if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '#') {
                why = "expected a space after a quoted text";
                return false;
            }
            // The text may be empty here; Parser::line refuses empty names and paths itself.
            tokens.push_back({std::move(text), true});
            continue;
        }
        // A word also ends at a quote, so material"a" gives the same two tokens as with a space
        // between them. At least one character is taken each time, since the cases above have
        // dealt with the ones that stop the loop.
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '#' &&
               line[i] != '"') {
            ++i;
        }
        tokens.push_back({std::string(line.substr(start, i - start)), false});
    }
    return true;
}

bool readNumber(const Token& t, float& out) {
    if (t.quoted || t.text.empty()) {
        return false;
    }
    double value = 0;
    const char* end = t.text.data() + t.text.size();
    // from_chars does not depend on the locale. It stops at the first character that does not fit,
    // so ptr must have reached the end, or "1x" would pass as 1. It also accepts "nan" and "inf",
    // which isfinite then refuses, and reports 1e400 as out of range. The bound of 3.0e38 lies
    // below the largest float, so the cast cannot overflow: 1e39 is a valid double but is refused.
    const auto [ptr, ec] = std::from_chars(t.text.data(), end, value);
    if (ec != std::errc() || ptr != end || !std::isfinite(value) || std::fabs(value) > 3.0e38) {
        return false;
    }
    out = float(value);
    return true;
}

// Puts back the escapes that tokenize removed, so a message shows the name as it has to be written
// in the file.
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Keeps the trailing separator, so a relative path can simply be appended: "/a/lib.kvmat" gives
// "/a/". Without a separator the result is empty and a thumbnail path stays relative to the
// working directory.
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Holds the state between lines. Lines must come in file order, and parsing stops at the first
// false, since the state is not rolled back after a fault.
class Parser {
public:
    explicit Parser(std::string folder) : m_folder(std::move(folder)) {}

    bool line(int number, std::string_view text, std::vector<KvmatMaterial>& out, Fault& fault) {
        std::string why;
        if (!tokenize(text, m_tokens, why)) {
            return failAt(fault, number, why);
        }
        // Blank and comment lines are accepted in every state, even before the header.
        if (m_tokens.empty()) {
            return true;
        }
        const Token& key = m_tokens[0];
        if (!m_header) {
            if (m_tokens.size() != 2 || key.quoted || key.text != "kvmat" || m_tokens[1].quoted ||
                m_tokens[1].text != "1") {
                return failAt(fault, number, "expected \"kvmat 1\" as the first line");
            }
            m_header = true;
            return true;
        }
        if (key.quoted) {
            return failAt(fault, number, "expected a keyword, not a quoted text");
        }
        if (key.text == "material") {
            if (m_open) {
                return failAt(fault, number,
                              "missing end of material " + quoted(m_current.name.c_str()));
            }
            if (m_tokens.size() != 2 || !m_tokens[1].quoted) {
                return failAt(fault, number, "expected material \"NAME\"");
            }
            // Refers into m_tokens, so it is valid only until the next line is tokenized. The size
            // is counted in bytes after the escapes are resolved.
            const std::string& name = m_tokens[1].text;
            if (name.empty() || name.size() > size_t(kKvmatMaxNameBytes) ||
                name.find('\0') != std::string::npos) {
                return failAt(fault, number, "a material name holds 1 to 255 bytes");
            }
            // The insert both tests and records the name. The comparison is by exact bytes, so
            // "Red" and "red" are two materials.
            if (!m_names.insert(name).second) {
                return failAt(fault, number, "material " + quoted(name) + " is named twice");
            }
            // No material is open here, so out holds every one before this: the 65536th still
            // passes with a size of 65535, and the next one fails.
            if (out.size() >= size_t(kKvmatMaxMaterials)) {
                return failAt(fault, number, "more than 65536 materials");
            }
            m_open = true;
            m_openLine = number;
            // Starts from defaults, otherwise an emission or thumbnail of the previous material
            // would carry over into one that gives none.
            m_current = KvmatMaterial();
            m_current.name = name.c_str();
            m_hasDiffuse = m_hasEmission = m_hasThumbnail = false;
            return true;
        }
        // Known keywords get a message of their own, so a misplaced line is told apart from a
        // misspelled one.
        if (!m_open) {
            if (key.text == "diffuse" || key.text == "emission" || key.text == "thumbnail" ||
                key.text == "end") {
                return failAt(fault, number, key.text + " outside a material");
            }
            return failAt(fault, number, "unknown keyword \"" + key.text + "\"");
        }
        if (key.text == "diffuse" || key.text == "emission") {
            const bool diffuse = key.text == "diffuse";
            bool& given = diffuse ? m_hasDiffuse : m_hasEmission;
            if (given) {
                return failAt(fault, number, key.text + " given twice");
            }
            float rgb[3] = {};
            if (m_tokens.size() != 4 || !readNumber(m_tokens[1], rgb[0]) ||
                !readNumber(m_tokens[2], rgb[1]) || !readNumber(m_tokens[3], rgb[2])) {
                return failAt(fault, number, key.text + " expects three finite numbers R G B");
            }
            for (float v : rgb) {
                // The range is tested after rounding to float, so 1.00000001 becomes 1.0 and
                // passes as diffuse. Emission has no upper limit beyond the one in readNumber.
                if (diffuse ? !(v >= 0.0f && v <= 1.0f) : !(v >= 0.0f)) {
                    return failAt(fault, number,
                                  diffuse ? "diffuse values lie in 0 to 1"
                                          : "emission values are 0 or more");
                }
            }
            (diffuse ? m_current.diffuse : m_current.emission) = Color{rgb[0], rgb[1], rgb[2]};
            given = true;
            return true;
        }
        if (key.text == "thumbnail") {
            if (m_hasThumbnail) {
                return failAt(fault, number, "thumbnail given twice");
            }
            if (m_tokens.size() != 2 || !m_tokens[1].quoted || m_tokens[1].text.empty() ||
                m_tokens[1].text.find('\0') != std::string::npos) {
                return failAt(fault, number, "expected thumbnail \"PATH\"");
            }
            const std::string& p = m_tokens[1].text;
            // Only a leading '/' makes a path absolute. Whether the picture exists is not checked
            // here, so a missing one does not make the library invalid.
            const std::string resolved = p[0] == '/' ? p : m_folder + p;
            m_current.thumbnail = resolved.c_str();
            m_hasThumbnail = true;
            return true;
        }
        if (key.text == "end") {
            if (m_tokens.size() != 1) {
                return failAt(fault, number, "end takes nothing after it");
            }
            // Diffuse is the one required key; emission and thumbnail may be left out, and the
            // keys may come in any order.
            if (!m_hasDiffuse) {
                return failAt(fault, number,
                              "material " + quoted(m_current.name.c_str()) + " has no diffuse");
            }
            out.push_back(m_current);
            m_open = false;
            return true;
        }
        return failAt(fault, number, "unknown keyword \"" + key.text + "\"");
    }

    bool finish(int lastLine, Fault& fault) {
        if (!m_header) {
            return failAt(fault, lastLine, "expected \"kvmat 1\" as the first line");
        }
        if (m_open) {
            return failAt(fault, m_openLine,
                          "material " + quoted(m_current.name.c_str()) + " has no end");
        }
        return true;
    }

private:
    static bool failAt(Fault& fault, int line, std::string text) {
        fault = {line, std::move(text)};
        return false;
    }

    // Either empty or ending in a separator, as folderOf returns it.
    std::string m_folder;
    std::vector<Token> m_tokens;
    std::set<std::string> m_names;
    bool m_header = false;
    bool m_open = false;
    int m_openLine = 0;
    bool m_hasDiffuse = false, m_hasEmission = false, m_hasThumbnail = false;
    KvmatMaterial m_current;
};

} // namespace

bool readKvmatLibrary(const char* path, KvmatLibrary& out, CharString& error) {
    out.materials.clear();
    error = CharString();
    // A null path is treated like an empty one, as a std::string must not be built from null.
    const std::string file = path ? path : "";
    auto fail = [&](const Fault& f) {
        out.materials.clear();
        error = (file + ":" + std::to_string(f.line) + ": " + f.text).c_str();
        return false;
    };
    if (file.empty()) {
        return fail({0, "no file name"});
    }
    std::string bytes;
    std::string why;
    if (!KovaOS::readRegularFile(file.c_str(), bytes, why, kKvmatMaxFileBytes)) {
        return fail({0, why});
    }
    Parser parser(folderOf(file));
    std::vector<KvmatMaterial> materials;
    Fault fault;
    int number = 0;
    size_t at = 0;
    // A newline ends a line and does not begin another: "kvmat 1\n" has its newline at 7, so at
    // becomes 8, the size, and the loop ends after one line. A last line without a newline is
    // still read.
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        ++number;
        std::string_view line(bytes.data() + at, end - at);
        // Measured before the '\r' is taken off, so that byte counts towards the limit.
        if (line.size() > size_t(kKvmatMaxLineBytes)) {
            return fail({number, "a line longer than 65536 bytes"});
        }
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Names and paths are later passed on as C strings, which would end at a NUL; refusing it
        // here also gives the fault a line number.
        if (line.find('\0') != std::string_view::npos) {
            return fail({number, "a NUL byte"});
        }
        if (!parser.line(number, line, materials, fault)) {
            return fail(fault);
        }
        at = end + 1;
    }
    if (!parser.finish(number, fault)) {
        return fail(fault);
    }
    out.materials = std::move(materials);
    return true;
}

} // namespace KUtils
