/*
 * Turns the text of a small JSON grid into a frame's size, transform and dense channel values. The
 * work has two stages: the whole document is first parsed and checked into locals, with one helper
 * converting and measuring each number array, and only then is the frame written. A malformed
 * document is thus refused with a message while the frame is still untouched; after that, only a
 * failed allocation can stop the work halfway. The size is stored before the channels because each
 * slot is allocated from it.
 */
#include "tools/kova/fluid/fluid_preview_grid.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <vector>

namespace kovatool {

namespace {

using nlohmann::json;

// Reads exactly want numbers into out. On failure the message starts with what, and out may still
// hold the numbers read before the bad one. The length check is what lets the callers copy by a
// fixed byte count afterwards.
bool floats(const json& j, size_t want, std::vector<float>& out, const std::string& what,
            std::string& error) {
    if (!j.is_array() || j.size() != want) {
        error = what + ": expected " + std::to_string(want) + " numbers";
        return false;
    }
    out.clear();
    out.reserve(want);
    for (const json& v : j) {
        if (!v.is_number()) {
            error = what + ": not a number";
            return false;
        }
        out.push_back(v.get<float>());
    }
    return true;
}

} // namespace

bool readPreviewGrid(const std::string& text, TorvaneFrameData& frame, std::string& error) {
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // test catches.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = "not a JSON object";
        return false;
    }
    // doc is const, and operator[] on a const json must not be given a missing key, so contains()
    // is asked first.
    const json* size = doc.contains("size") ? &doc["size"] : nullptr;
    if (!size || !size->is_array() || size->size() != 3) {
        error = "\"size\" must be three integers";
        return false;
    }
    long long n[3];
    for (int i = 0; i < 3; ++i) {
        const json& v = (*size)[size_t(i)];
        if (!v.is_number_integer() || v.get<long long>() < 1 ||
            v.get<long long>() > kPreviewGridMaxCells) {
            error = "\"size\" must be three integers from 1 to 16777216";
            return false;
        }
        n[i] = v.get<long long>();
    }
    const long long cells = n[0] * n[1] * n[2]; // each at most 2^24: no overflow before the check
    if (n[0] * n[1] > kPreviewGridMaxCells || cells > kPreviewGridMaxCells) {
        error = "the grid has more than 16777216 cells";
        return false;
    }
    // Without a "transform" the grid gets the identity: three unit columns, then a zero offset.
    float transform[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    if (doc.contains("transform")) {
        std::vector<float> t;
        if (!floats(doc["transform"], 12, t, "\"transform\"", error)) {
            return false;
        }
        std::memcpy(transform, t.data(), sizeof transform);
    }
    // Ties a channel name to its slot id. Velocity is not in the table because it fills three
    // slots, 4, 5 and 6, from one key.
    struct Named {
        const char* name;
        int32_t id;
    };
    const Named names[] = {{"temperature", 1}, {"smoke", 2}, {"fuel", 10},     {"red", 7},
                           {"green", 8},       {"blue", 9},  {"viscosity", 22}};
    std::vector<std::pair<int32_t, std::vector<float>>> channels;
    if (doc.contains("channels")) {
        const json& ch = doc["channels"];
        if (!ch.is_object()) {
            error = "\"channels\" must be an object";
            return false;
        }
        for (auto it = ch.begin(); it != ch.end(); ++it) {
            const std::string key = it.key();
            bool known = false;
            for (const Named& nm : names) {
                if (key == nm.name) {
                    known = true;
                    std::vector<float> v;
                    if (!floats(it.value(), size_t(cells), v, "\"" + key + "\"", error)) {
                        return false;
                    }
                    channels.emplace_back(nm.id, std::move(v));
                }
            }
            if (key == "velocity") {
                known = true;
                const json& v = it.value();
                if (!v.is_array() || v.size() != 3) {
                    error = "\"velocity\" must be three arrays";
                    return false;
                }
                for (int c = 0; c < 3; ++c) {
                    std::vector<float> comp;
                    if (!floats(v[size_t(c)], size_t(cells), comp, "\"velocity\"", error)) {
                        return false;
                    }
                    channels.emplace_back(4 + c, std::move(comp));
                }
            }
            if (!known) {
                error = "unknown channel \"" + key + "\"";
                return false;
            }
        }
    }
    for (int i = 0; i < 3; ++i) {
        frame.gridSize[i] = int32_t(n[i]);
    }
    std::memcpy(frame.gridTransform, transform, sizeof transform);
    // Channels the file does not name keep the slots and mask bits the frame already had.
    for (auto& [id, values] : channels) {
        ChannelSlot& file = frame.fileSlots[id];
        file.reset();
        if (!file.allocate(frame.gridSize)) {
            error = "no memory for a channel";
            return false;
        }
        std::memcpy(file.data->values.data, values.data(), values.size() * sizeof(float));
        frame.slots[id].reset();
        frame.slots[id].share(file);
        // The bit is set only after the slot is filled and shared: smoke, id 2, adds 1 << 2 = 4.
        frame.channelMask |= 1 << id;
    }
    return true;
}

} // namespace kovatool
