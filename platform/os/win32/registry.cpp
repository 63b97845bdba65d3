/*
 * Keeps a small registry in memory, with values of type REG_DWORD and REG_SZ, and mirrors it to a
 * text file when KOVA_REGISTRY_FILE names one. The first open reads that file, and each successful
 * set rewrites it whole. Open handles map to lower-case paths, which in turn look up the keys, so
 * names compare without regard to ASCII case while the first spelling is kept for output. Text is
 * UTF-16 at the interface and in value data, UTF-8 in names, paths and the file. One mutex covers
 * the whole state, and the helpers that take a Registry& expect it to be held.
 */
#include "platform/os/win32/registry.h"

#include "platform/os/file.h"
#include "platform/os/win32/window_state.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace KovaOS {

namespace {

constexpr size_t kMaxPathUnits = 4096;

struct Value {
    std::string name; // as first written
    uint32_t type = 0;
    // Four bytes, low first, for REG_DWORD; for REG_SZ, UTF-16 units, low byte first, with one
    // terminator.
    std::vector<uint8_t> data;
};

struct Key {
    std::string path;                    // ROOT\path as first written
    std::map<std::string, Value> values; // by lower-case name
};

struct Registry {
    std::mutex lock;
    bool loaded = false;
    std::map<std::string, Key> keys;       // by lower-case path
    // A handle stores a path and no pointer, so it can stand for a key that has no entry of its
    // own, such as a root.
    std::map<uintptr_t, std::string> open; // handle -> lower-case path
    uintptr_t next = 0x10000;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Changes ASCII letters only; the bytes of longer UTF-8 sequences are 0x80 or more and pass
// through, so accented letters keep their case and still tell names apart.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return s;
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::string toUtf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000) {
            // A surrogate pair joins into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200
            // = 0x1F600. The extra step of i uses up the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return out;
}

std::u16string toUtf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = uint8_t(s[i]);
        // U+FFFD and a length of 1 are the fallback: a byte that opens no complete sequence is
        // replaced, and reading goes on at the next byte. Code points from 0x10000 are split in
        // two below: 0x1F600 gives D83D DE00.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (b < 0x80) {
            cp = b;
        } else if ((b >> 5) == 6 && i + 1 < s.size()) {
            cp = ((b & 0x1F) << 6) | (uint8_t(s[i + 1]) & 0x3F);
            len = 2;
        } else if ((b >> 4) == 14 && i + 2 < s.size()) {
            cp =
                ((b & 0x0F) << 12) | ((uint8_t(s[i + 1]) & 0x3F) << 6) | (uint8_t(s[i + 2]) & 0x3F);
            len = 3;
        } else if ((b >> 3) == 30 && i + 3 < s.size()) {
            cp = ((b & 0x07) << 18) | ((uint8_t(s[i + 1]) & 0x3F) << 12) |
                 ((uint8_t(s[i + 2]) & 0x3F) << 6) | (uint8_t(s[i + 3]) & 0x3F);
            len = 4;
        }
        if (cp >= 0x10000 && cp < 0x110000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp < 0x110000 ? cp : 0xFFFD);
        }
        i += len;
    }
    return out;
}

// A caller's terminated text, bounded.
bool boundedUtf8(const char16_t* text, std::string* out) {
    std::u16string s;
    for (size_t i = 0; text && text[i]; ++i) {
        // 4096 units pass and a 4097th fails, so a missing terminator cannot make the loop run on
        // without end. A null pointer stops it at once and gives empty text.
        if (i >= kMaxPathUnits) {
            return false;
        }
        s += text[i];
    }
    *out = toUtf8(s);
    return true;
}

// "a\\b\\" -> "a\b": separators trimmed and doubled ones collapsed.
std::string normalPath(const std::string& p) {
    std::string out;
    for (char c : p) {
        // Slashes count as separators too: "/a//b/" comes out as "a\b".
        if (c == '/') {
            c = '\\';
        }
        if (c == '\\' && (out.empty() || out.back() == '\\')) {
            continue;
        }
        out += c;
    }
    while (!out.empty() && out.back() == '\\') {
        out.pop_back();
    }
    return out;
}

const char* rootName(HKEY root) {
    if (root == HKEY_LOCAL_MACHINE) {
        return "HKEY_LOCAL_MACHINE";
    }
    if (root == HKEY_CURRENT_USER) {
        return "HKEY_CURRENT_USER";
    }
    return nullptr;
}

// The full path of root (a predefined root or an open key) and subKey; false for a bad root.
bool fullPath(Registry& r, HKEY root, const char16_t* subKey, std::string* display) {
    std::string base;
    if (const char* name = rootName(root)) {
        base = name;
    } else {
        auto it = r.open.find(reinterpret_cast<uintptr_t>(root));
        if (it == r.open.end()) {
            return false;
        }
        // Asks count first because indexing alone would create the key. A handle without an entry
        // falls back to its lower-case path.
        base = r.keys.count(it->second) ? r.keys[it->second].path : it->second;
    }
    std::string sub;
    if (!boundedUtf8(subKey, &sub)) {
        return false;
    }
    sub = normalPath(sub);
    *display = sub.empty() ? base : base + "\\" + sub;
    return true;
}

// Tabs part the fields and line ends part the records of the file, so a text value must not hold
// them raw; the backslash is doubled so that unescape can tell a real one apart.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// A lone backslash at the end or an unknown letter after one fails; out then holds part of the
// text, so the caller must check the result.
bool unescape(const std::string& s, std::string* out) {
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            *out += s[i];
            continue;
        }
        if (++i >= s.size()) {
            return false;
        }
        switch (s[i]) {
        case '\\':
            *out += '\\';
            break;
        case 't':
            *out += '\t';
            break;
        case 'n':
            *out += '\n';
            break;
        case 'r':
            *out += '\r';
            break;
        default:
            return false;
        }
    }
    return true;
}

// Low byte first, with a two-byte terminator: "A" becomes 41 00 00 00.
std::vector<uint8_t> stringData(const std::u16string& s) {
    std::vector<uint8_t> d;
    for (char16_t c : s) {
        d.push_back(uint8_t(c & 0xFF));
        d.push_back(uint8_t(c >> 8));
    }
    d.push_back(0);
    d.push_back(0);
    return d;
}

std::u16string stringOf(const std::vector<uint8_t>& d) {
    std::u16string s;
    for (size_t i = 0; i + 1 < d.size(); i += 2) {
        const char16_t c = char16_t(d[i] | d[i + 1] << 8);
        if (c == 0) {
            break;
        }
        s += c;
    }
    return s;
}

// Creates the key or value if it is missing and otherwise overwrites type and data, so of two
// lines for one name the later wins. The spelling stays: after "Size", storing "SIZE" is still
// saved as "Size".
void store(Registry& r, const std::string& path, const std::string& name, uint32_t type,
           std::vector<uint8_t> data) {
    Key& k = r.keys[lower(path)];
    if (k.path.empty()) {
        k.path = path;
    }
    Value& v = k.values[lower(name)];
    if (v.name.empty()) {
        v.name = name;
    }
    v.type = type;
    v.data = std::move(data);
}

int loadText(Registry& r, const std::string& text) {
    int skipped = 0;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    auto skip = [&](const char* why) {
        ++skipped;
        detail::diagnose("registry file line " + std::to_string(number) + ": " + why + "; skipped");
    };
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        const size_t t1 = line.find('\t');
        // A missing tab passes npos on, so the test of t3 covers all three. The fourth field runs
        // to the end of the line.
        const size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        const size_t t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
        if (t3 == std::string::npos) {
            skip("not four fields separated by tabs");
            continue;
        }
        const std::string path = normalPath(line.substr(0, t1));
        const std::string name = line.substr(t1 + 1, t2 - t1 - 1);
        const std::string type = line.substr(t2 + 1, t3 - t2 - 1);
        const std::string raw = line.substr(t3 + 1);
        const std::string root = lower(path.substr(0, path.find('\\')));
        if (root != "hkey_local_machine" && root != "hkey_current_user") {
            skip("unknown root key");
            continue;
        }
        if (raw.size() > size_t(kMaxRegistryValueBytes)) {
            skip("value longer than 4096 bytes");
            continue;
        }
        if (type == "4") {
            char* end = nullptr;
            // strtoull reports overflow through errno, which it does not clear on success, so it
            // is cleared here. It would also accept a leading sign or space and stop quietly at
            // trailing text, hence the tests below.
            errno = 0;
            const unsigned long long v = std::strtoull(raw.c_str(), &end, 10);
            if (raw.empty() || raw[0] == '-' || raw[0] == '+' || raw[0] == ' ' || *end || errno ||
                v > 0xFFFFFFFFull) {
                skip("a DWORD value that is no number");
                continue;
            }
            const uint32_t d = uint32_t(v);
            // Low byte first whatever the machine: 258 is stored as 02 01 00 00.
            store(r, path, name, REG_DWORD,
                  {uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)});
        } else if (type == "1") {
            std::string value;
            if (!unescape(raw, &value)) {
                skip("a bad escape in a text value");
                continue;
            }
            store(r, path, name, REG_SZ, stringData(toUtf16(value)));
        } else {
            skip("a type other than 1 or 4");
        }
    }
    return skipped;
}

void ensureLoaded(Registry& r) {
    if (r.loaded) {
        return;
    }
    // Set before the read, so a missing file is not looked for again until resetRegistry.
    r.loaded = true;
    const char* file = std::getenv("KOVA_REGISTRY_FILE");
    if (!file || !*file) {
        return;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return; // no file yet: the first change writes it
    }
    std::ostringstream text;
    text << in.rdbuf();
    loadText(r, text.str());
}

// Writes the file from scratch, in the order of the lower-case names. Numbers go out in decimal,
// as loadText reads them; a key without values yields no line.
void save(Registry& r) {
    const char* file = std::getenv("KOVA_REGISTRY_FILE");
    if (!file || !*file) {
        return;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const auto& [lp, k] : r.keys) {
        for (const auto& [ln, v] : k.values) {
            out << k.path << '\t' << v.name << '\t' << v.type << '\t';
            if (v.type == REG_DWORD && v.data.size() == 4) {
                out << (uint32_t(v.data[0]) | uint32_t(v.data[1]) << 8 | uint32_t(v.data[2]) << 16 |
                        uint32_t(v.data[3]) << 24);
            } else {
                out << escape(toUtf8(stringOf(v.data)));
            }
            out << '\n';
        }
    }
    if (!out) {
        detail::diagnose(std::string("registry file ") + file + ": cannot be written");
    }
}

long openOrCreate(HKEY root, const char16_t* subKey, bool create, HKEY* result,
                  uint32_t* disposition) {
    if (!result) {
        return long(ERROR_INVALID_PARAMETER);
    }
    *result = nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    ensureLoaded(r);
    std::string path;
    if (!fullPath(r, root, subKey, &path)) {
        return long(ERROR_INVALID_HANDLE);
    }
    const std::string key = lower(path);
    // A path without a backslash is a bare root, which exists without an entry.
    bool exists = key.find('\\') == std::string::npos || r.keys.count(key) > 0;
    if (!exists) { // a key whose subkeys exist exists too
        // The keys are sorted, so the first one not below "x\" shows whether x has a subkey: with
        // "x\y" stored, opening "x" works, while "xy" alone does not match because of the added
        // backslash.
        auto below = r.keys.lower_bound(key + "\\");
        exists = below != r.keys.end() && below->first.compare(0, key.size() + 1, key + "\\") == 0;
    }
    if (!exists && !create) {
        return long(ERROR_FILE_NOT_FOUND);
    }
    if (!exists) {
        r.keys[key].path = path;
    }
    if (disposition) {
        *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    }
    // next moves on before use, so the first handle is 0x10010. Closing and resetting do not turn
    // it back, so a stale handle does not match a key opened later.
    const uintptr_t h = r.next += 0x10;
    r.open[h] = key;
    *result = reinterpret_cast<HKEY>(h);
    return 0;
}

} // namespace

long regOpenKeyEx(HKEY root, const char16_t* subKey, uint32_t, uint32_t, HKEY* result) {
    return openOrCreate(root, subKey, false, result, nullptr);
}

long regCreateKeyEx(HKEY root, const char16_t* subKey, uint32_t, char16_t*, uint32_t, uint32_t,
                    void*, HKEY* result, uint32_t* disposition) {
    return openOrCreate(root, subKey, true, result, disposition);
}

long regQueryValueEx(HKEY key, const char16_t* name, uint32_t*, uint32_t* type, uint8_t* data,
                     uint32_t* size) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.open.find(reinterpret_cast<uintptr_t>(key));
    if (it == r.open.end()) {
        return long(ERROR_INVALID_HANDLE);
    }
    std::string n;
    if (!boundedUtf8(name, &n)) {
        return long(ERROR_INVALID_PARAMETER);
    }
    auto k = r.keys.find(it->second);
    if (k == r.keys.end()) {
        return long(ERROR_FILE_NOT_FOUND);
    }
    auto v = k->second.values.find(lower(n));
    if (v == k->second.values.end()) {
        return long(ERROR_FILE_NOT_FOUND);
    }
    if (type) {
        *type = v->second.type;
    }
    const uint32_t needed = uint32_t(v->second.data.size());
    // With data null this is a size query and succeeds. Otherwise too small a buffer, or no size
    // at all, copies nothing: "ab" needs 6 bytes, so a buffer of 4 gets ERROR_MORE_DATA and a size
    // of 6.
    if (data && (!size || *size < needed)) {
        if (size) {
            *size = needed;
        }
        return ERROR_MORE_DATA;
    }
    if (data) {
        std::copy(v->second.data.begin(), v->second.data.end(), data);
    }
    if (size) {
        *size = needed;
    }
    return 0;
}

long regSetValueEx(HKEY key, const char16_t* name, uint32_t, uint32_t type, const uint8_t* data,
                   uint32_t size) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.open.find(reinterpret_cast<uintptr_t>(key));
    if (it == r.open.end()) {
        return long(ERROR_INVALID_HANDLE);
    }
    std::string n;
    // The name is written to the file unescaped, so a tab or line end in it would break the line
    // apart. Refusals here and below come before the key is touched, so a refused call changes
    // nothing.
    if (!boundedUtf8(name, &n) || n.find_first_of("\t\n\r") != std::string::npos ||
        (size && !data) || size > uint32_t(kMaxRegistryValueBytes)) {
        return long(ERROR_INVALID_PARAMETER);
    }
    std::vector<uint8_t> bytes(data, data + size);
    if (type == REG_DWORD) {
        if (size != 4) {
            return long(ERROR_INVALID_PARAMETER);
        }
    } else if (type == REG_SZ) {
        // Stored as the text up to its terminator, with one terminator.
        std::u16string text;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const char16_t c = char16_t(bytes[i] | bytes[i + 1] << 8);
            if (!c) {
                break;
            }
            text += c;
        }
        bytes = stringData(text);
    } else {
        return long(ERROR_INVALID_PARAMETER);
    }
    Key& k = r.keys[it->second];
    // The entry is new when the handle stood for a root or for a key known through its subkeys;
    // the handle's lower-case path then becomes its spelling.
    if (k.path.empty()) {
        k.path = it->second;
    }
    store(r, k.path, n, type, std::move(bytes));
    save(r);
    return 0;
}

long regCloseKey(HKEY key) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // erase counts what it removed, so closing a handle twice gives ERROR_INVALID_HANDLE the
    // second time.
    return r.open.erase(reinterpret_cast<uintptr_t>(key)) ? 0 : long(ERROR_INVALID_HANDLE);
}

void resetRegistry() {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.keys.clear();
    r.open.clear();
    // The file itself is left alone, and the next open reads it again.
    r.loaded = false;
}

int loadRegistryText(const std::string& text) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // Counts the file as read, so a later open does not load it over this text. Keys already in
    // memory stay, and the text is merged into them.
    r.loaded = true;
    return loadText(r, text);
}

} // namespace KovaOS
