// DataHolder::Load (reading, checking and the precomputation passes), the calibration
// block, the holder cache, the settings of an unloaded file and the information text.
#include "materials/scanned/kvscan/scan_model.h"
#include "materials/scanned/kvscan/scan_serial.h"
#include "materials/scanned/util/module_log.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>

namespace KovaScan {

namespace {

// Upper limit for the count in a LightsCount chunk, tested before the lights array is grown to it.
constexpr uint32_t kMaxLightsCount = 65536;
constexpr double kPi = 3.14159265358979323846;

using Clock = std::chrono::steady_clock;

// The failure message of a load, logged and kept on the holder without its line end.
void loadFailure(DataHolder& holder, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text is cut at the buffer size, not overrun. It is logged through "%s" because a file name
// in it may hold percent signs.
void loadFailure(DataHolder& holder, const char* format, ...) {
    char text[1200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logPrintf("%s", text);
    holder.loadError = text;
    while (!holder.loadError.empty() && holder.loadError.back() == '\n') {
        holder.loadError.pop_back();
    }
}

// Light synthesis from the rig (azimuth steps, ring pairs, polar angles, azimuths); false
// when the description cannot place every light it names.
bool synthesiseLights(DataHolder& h, uint32_t azimuthSteps, const iArray<int32_t>& ringPairs,
                      const iArray<float>& polarAngles, const iArray<float>& azimuths) {
    // ringPairs is a flat list of (ring, azimuth index) pairs, so P is the number of pairs and G
    // half of that.
    const int P = ringPairs.count / 2;
    const int G = P / 2;
    // Both are divisors further down: G in the rounding of the light count, azimuthSteps in the
    // angle of one step.
    if (G == 0 || azimuthSteps == 0) {
        return false;
    }
    // Rounds the light count down to whole half groups: 23 lights with P = 8 and G = 4 give 20.
    // The lights behind N keep the defaults that the caller has filled in.
    const int N = h.lightCount - (h.lightCount % G);
    const int usedPairs = std::min(N, P);
    for (int r = 0; r < usedPairs; ++r) {
        const int32_t ring = ringPairs[2 * r];
        const int32_t a = ringPairs[2 * r + 1];
        // Ring numbers start at 1 and carry a sign, so both 2 and -2 mean polar angle 1, and 0 is
        // not valid. The 64-bit step keeps the negation from overflowing for the smallest int32.
        const int64_t ringIndex = ring < 0 ? -int64_t(ring) - 1 : int64_t(ring) - 1;
        if (ring == 0 || ringIndex >= polarAngles.count || a < 0 || a >= azimuths.count) {
            return false;
        }
    }
    for (int l = 0; l < N && l < h.lights.count; ++l) {
        // The pairs repeat once per azimuth step. With P = 8 and 12 steps, light 17 is step 2 of
        // pair 1, so its angle is 60 degrees plus the azimuth of that pair.
        const int q = l / P, r = l % P;
        const int32_t ring = ringPairs[2 * r];
        const int32_t a = ringPairs[2 * r + 1];
        float phi = (360.0f / float(azimuthSteps)) * float(q) + azimuths[a];
        LightInfo& light = h.lights[l];
        light.symmetry = ring;
        // The rotation is taken before the half turn and Uangle are added, so it describes the rig
        // step and azimuth alone, while the direction below contains all of them.
        light.rotationCos = std::cos(phi * 0.017453292f);
        light.rotationSin = std::sin(phi * 0.017453292f);
        // A negative ring puts the light on the opposite side, half a turn away.
        if (ring < 0) {
            phi = phi + 180.0f;
        }
        const float psi = float(double(phi) * kPi / 180.0 + double(h.Uangle));
        const int ringIndex = (ring < 0 ? -ring : ring) - 1;
        // The polar angle is measured from the normal, so its cosine is z and the sine is the
        // length in the plane. At 60 degrees that is z = 0.5 and 0.866, which keeps the direction
        // at unit length.
        const float t = std::cos(polarAngles[ringIndex] * 0.017453292f);
        const float s = std::sqrt(1.0f - t * t);
        light.direction = Vector{std::cos(psi) * s, std::sin(psi) * s, t};
    }
    return true;
}

// Reads the entries first and the cell starts second, the order in the file. False means that
// file.problem is set, which Load turns into its failure message.
bool readBlendTable(BlendTable& table, ScanFile& file) {
    table.Clear();
    readArray(table.entries, file, false);
    if (!file.problem.empty()) {
        return false;
    }
    readArray(table.cellStart, file, false);
    return file.problem.empty();
}

// The holder's indices that the lookups and passes use unchecked; the reason, or null.
bool validate(DataHolder& h, std::string& why) {
    const BlendTable* tables[2] = {&h.viewBlendTable, &h.lightBlendTable};
    for (const BlendTable* table : tables) {
        const iArray<int32_t>& start = table->cellStart;
        // An empty table is accepted; any other must have a start for each direction cell.
        if (start.count != 0 && start.count != kDirectionCells) {
            why = "blend table cells";
            return false;
        }
        int32_t previous = 0;
        for (int i = 0; i < start.count; ++i) {
            // Starts must not fall and must not pass the end of the entries, so the span between
            // two starts stays inside the array. Since previous begins at 0, negative starts fail
            // as well. The starts 0, 2, 1 are refused at the third.
            if (start[i] < previous || start[i] > table->entries.count) {
                why = "blend table cells";
                return false;
            }
            previous = start[i];
        }
    }
    if (h.views.count >= 2) {
        for (int i = 0; i < h.viewBlendTable.entries.count; ++i) {
            const int index = h.viewBlendTable.entries[i].index;
            if (index >= h.views.count) {
                char text[96];
                std::snprintf(text, sizeof text, "view index %d of %d views", index, h.views.count);
                why = text;
                return false;
            }
        }
    }
    // A file without any shots passes; one that has some must cover all its lights.
    if (h.lightShots.count > 0 && h.lightShots.count < h.lightCount) {
        why = "fewer light shots than lights";
        return false;
    }
    const SmoothModel& model = h.smoothModel;
    const int64_t mapCells = model.zoneMap.data ? model.zoneMap.cells() : 0;
    for (int64_t i = 0; i < mapCells; ++i) {
        // The low seven bits of a cell are taken as the zone number, so 0x83 is tested as zone 3.
        const int zone = model.zoneMap.data[i] & 0x7F;
        if (zone >= model.zones.count) {
            char text[96];
            std::snprintf(text, sizeof text, "zone map names zone %d of %d zones", zone,
                          model.zones.count);
            why = text;
            return false;
        }
    }
    for (const R2Field<uchar>& map : h.horizonMaps) {
        // Empty maps are allowed; those with cells must have the size of the first one.
        if (map.cells() > 0 &&
            (map.width != h.horizonMaps[0].width || map.height != h.horizonMaps[0].height)) {
            why = "horizon map sizes";
            return false;
        }
    }
    for (int z = 0; z < model.zones.count; ++z) {
        const ZONE& zone = model.zones[z];
        // A zone of model 2 needs a table cell for each (light, view) pair. The product is formed
        // in 64 bits so that large counts can't wrap and pass.
        if (zone.model == 2 && zone.brdf.cells() < int64_t(h.lightCount) * int64_t(h.views.count)) {
            char text[64];
            std::snprintf(text, sizeof text, "zone %d table", z);
            why = text;
            return false;
        }
    }
    return true;
}

// lights grown to lightCount + 10: entries of `before` (what the array held) come back with
// their values, entries it never held get the defaults.
bool growLights(DataHolder& h, const iArray<LightInfo>& before) {
    // Ten spare entries follow the lights. If a file brings 5 lights for a count of 5, entries 5
    // to 14 are filled here, from `before` as far as it reaches and from defaultLight after that.
    const int from = h.lights.count;
    const int target = h.lightCount + 10;
    if (from >= target) {
        return true;
    }
    if (!h.lights.SetSize(target, nullptr, true)) {
        return false;
    }
    for (int i = from; i < target; ++i) {
        h.lights[i] = i < before.count ? before[i] : h.defaultLight(i);
    }
    return true;
}

} // namespace

// Reads the block in file order, where the version decides which parts exist, and then derives the
// light count and the light directions. A return of 0 means failure in two forms: with
// file.problem set, Load reports an inconsistent file, and without it the load just fails. The
// views, tables and lights may be partly filled by then.
uint32_t DataHolder::loadCalibration(ScanFile& file) {
    logPrintf("load calibration \n");
    uint32_t marker = 0, calVersion = 0;
    if (!file.readU32(marker) || marker != kCalibrationMarker) {
        return 0;
    }
    if (!file.readU32(calVersion) || calVersion == 0) {
        return 0;
    }
    if (calVersion <= 5) {
        // Version 1 has no record size in the file and uses 56 bytes; versions 2 to 5 store it.
        uint32_t viewCount = 0, recordSize = 56;
        file.readU32(viewCount);
        if (calVersion >= 2) {
            file.readU32(recordSize);
        }
        // The upper bound keeps the read below inside the record buffer.
        if (recordSize < uint32_t(kMinViewRecordBytes) ||
            recordSize > uint32_t(kMaxViewRecordBytes)) {
            return 0;
        }
        if (viewCount > uint32_t(INT32_MAX) ||
            !file.fits(viewCount, recordSize, "array larger than the file")) {
            file.fail("array larger than the file");
            return 0;
        }
        if (!views.SetSize(int(viewCount), nullptr, true)) {
            file.fail("out of memory");
            return 0;
        }
        for (int i = 0; i < views.count; ++i) {
            unsigned char record[kMaxViewRecordBytes] = {};
            file.read(record, recordSize);
            float x, y;
            // Of each record only x and y are used, at bytes 32 and 36. z follows from the unit
            // length: 0.6 and 0 give 0.8.
            std::memcpy(&x, record + 32, 4);
            std::memcpy(&y, record + 36, 4);
            views[i] = Vector{x, y, std::sqrt(1.0f - x * x - y * y)};
        }
    } else {
        readArray(views, file, false);
    }
    // Read from version 2 on, to keep the file position right, but used only from version 11.
    // Version 10 has its two scales at the end of the block, and older files have them in the
    // Trailer chunk.
    float scaleBlock[3] = {0.0f, 0.0f, 0.0f};
    if (calVersion >= 2) {
        file.read(scaleBlock, 12);
    }
    if (calVersion >= 3 && !readBlendTable(viewBlendTable, file)) {
        return 0;
    }
    if (calVersion >= 4) {
        uint32_t hasLightTable = 0;
        file.readU32(hasLightTable);
        // Only the value 2 is followed by a light table and its angle.
        if (hasLightTable == 2) {
            if (!readBlendTable(lightBlendTable, file)) {
                return 0;
            }
            file.readF32(Uangle);
            logPrintf("Uangle:%f\n", double(Uangle));
            // Angles under a third of pi, 60 degrees, count as none: 0.5 becomes 0 and 1.57 stays.
            // This has to come before the light synthesis, which adds Uangle to each azimuth.
            if (std::fabs(Uangle) < 1.0471975f) {
                Uangle = 0.0f;
            }
        }
    }
    uint32_t azimuthSteps = 0;
    iArray<int32_t> ringPairs;
    iArray<float> polarAngles, azimuths;
    if (calVersion >= 5) {
        file.readU32(azimuthSteps);
        readArray(ringPairs, file, false);
        readArray(polarAngles, file, false);
        readArray(azimuths, file, false);
        if (!file.problem.empty()) {
            return 0;
        }
    }
    // The light count is not stored here but follows from the highest index in the table: entries
    // that name 0 to 4 give 5 lights. An empty table gives one light.
    int largest = -1;
    for (int i = 0; i < lightBlendTable.entries.count; ++i) {
        largest = std::max(largest, int(lightBlendTable.entries[i].index));
    }
    lightCount = largest < 0 ? 1 : largest + 1;
    if (calVersion == 10) {
        file.readF32(lightBlendTable.weightScale);
        file.readF32(viewBlendTable.weightScale);
    } else if (calVersion >= 11) {
        lightBlendTable.weightScale = scaleBlock[0];
        viewBlendTable.weightScale = scaleBlock[1];
    }
    if (!lights.SetSize(lightCount + 10, nullptr, true)) {
        file.fail("out of memory");
        return 0;
    }
    // All entries get a default first, because the synthesis may stop before the last light and
    // never reaches the ten spare ones.
    for (int i = 0; i < lights.count; ++i) {
        lights[i] = defaultLight(i);
    }
    flags |= sampleRotationFlag;
    // Files without polar angles get five standard rings, so ring numbers 1 to 5 still find an
    // angle.
    if (polarAngles.count == 0) {
        const float defaults[5] = {12.5f, 35.0f, 53.0f, 66.5f, 77.0f};
        if (polarAngles.SetSize(5, nullptr, true)) {
            std::memcpy(polarAngles.data, defaults, sizeof defaults);
        }
    }
    // Versions below 5 read no rig, so azimuthSteps is 0 and they come here as well, ending up
    // with the default lights.
    if (!synthesiseLights(*this, azimuthSteps, ringPairs, polarAngles, azimuths)) {
        for (int i = 0; i < lights.count; ++i) {
            lights[i] = defaultLight(i);
        }
        logPrintf("WARNING9!!! The light rig description is incomplete, default lights are "
                  "used\n");
    }
    calibrationVersion = calVersion;
    return calVersion;
}

// Works in three stages: read chunks until an end mark, check the indices with validate, then run
// the passes that prepare the lookups. On failure it returns false, with the reason in loadError
// where there is one, and the holder may be half filled; attachFile deletes such a holder. The
// order of the passes matters, since later ones read what earlier ones leave.
bool DataHolder::Load(const char* name) {
    logPrintf("DataHolder: Load material %s old:%s\n", name ? name : "", fileName);
    loadError.clear();
    if (!name || !*name) {
        return false;
    }
    int64_t size = 0;
    FILE* stream = ScanFile::openRegular(name, size);
    loadTime = 0;
    if (!stream) {
        loadFailure(*this, "The file %s can't be loaded\n", name);
        return false;
    }
    ScanFile file(stream, size);
    // The name is copied before Reset and cut to the size of fileName, which receives it once the
    // data has been accepted.
    char nameCopy[sizeof fileName] = {};
    std::snprintf(nameCopy, sizeof nameCopy, "%s", name);
    // Comes after the open, so a name that can't be opened leaves the earlier content of the
    // holder in place.
    Reset();
    loadError.clear();

    // The stop tag counts for one load: this exit and the normal end of reading both set it back.
    auto fail = [&]() {
        stopTag = 0xFFFFFFFFu;
        file.close();
        return false;
    };
    auto inconsistent = [&]() {
        loadFailure(*this, "The file %s is inconsistent: %s\n", nameCopy, file.problem.c_str());
        return fail();
    };

    uint32_t marker = 0;
    if (!file.readU32(marker)) {
        loadFailure(*this, "The file is empty\n");
        return fail();
    }
    if (marker != kFileMarker) {
        loadFailure(*this, "The file %s is not a valid kvscan file (there is no KVSC marker)\n",
                    nameCopy);
        return fail();
    }
    version = 0;
    file.readU32(version);
    if (version > kMaxFileVersion) {
        loadFailure(*this, "The file %s is corrupted (%x)\n", nameCopy, version);
        return fail();
    }
    const Clock::time_point start = Clock::now();
    bool averagesGiven = false;
    uint32_t streamState = 0;
    // Null until a Key chunk arrives. The shot and model readers get this pointer, so a key has to
    // stand before the chunks that need it.
    uint32_t* state = nullptr;
    uint32_t calVersion = 0;

    for (bool reading = true; reading;) {
        uint32_t tag = 0;
        const int got = file.read(&tag, 4) == 4 ? 1 : 0;
        logPrintf("read tag %x %d\n", tag, got);
        // Reading has to end at a zero tag, the stop tag, a Trailer or a chunk that
        // ReadUnknownChunk refuses. Running out of bytes here fails the load and leaves loadError
        // empty.
        if (!got) {
            return fail();
        }
        if (tag == stopTag || tag == 0) {
            break;
        }
        uint32_t length = 0;
        // Sized tags carry a length word behind the tag, plain ones do not. Many chunks exist in
        // both forms and share a case below.
        if (isSizedTag(tag) && !file.readU32(length)) {
            return fail();
        }
        switch (tag) {
        case tags::Calibration:
        case sizedTag(tags::Calibration):
            calVersion = loadCalibration(file);
            if (!file.problem.empty()) {
                lightShots.Free();
                views.Free();
                return inconsistent();
            }
            if (calVersion == 0) {
                lightShots.Free();
                views.Free();
                return fail();
            }
            break;
        case tags::Key:
        case sizedTag(tags::Key): {
            uint32_t n = length;
            // The plain form has its own length word; the sized form uses the one already read.
            if (tag == tags::Key) {
                file.readU32(n);
            }
            // Tested before the read, because the key bytes and the marker byte behind them must
            // fit into keyChunk.
            if (n > uint32_t(kMaxKeyBytes)) {
                file.fail("key block longer than 511 bytes");
                return inconsistent();
            }
            // Clearing first leaves zeros behind the marker when a key is shorter than an earlier
            // one.
            std::memset(keyChunk, 0, sizeof keyChunk);
            file.read(keyChunk, n);
            keyChunk[n] = char(kKeyMarkerByte);
            keyChunkBytes = int32_t(n);
            streamState = keyStreamSeed(keyChunk, n);
            state = &streamState;
            break;
        }
        case tags::Ignored4:
        case tags::Ignored24:
        case sizedTag(tags::Ignored24):
            file.skip(4);
            break;
        case tags::Ignored280k:
            file.skip(280000);
            break;
        case tags::LightShots:
        case sizedTag(tags::LightShots): {
            uint32_t count = 0;
            file.readU32(count);
            // Every shot takes at least its form word.
            if (count > uint32_t(INT32_MAX) || !file.fits(count, 4, "array larger than the file")) {
                file.fail("array larger than the file");
                return inconsistent();
            }
            if (!lightShots.SetSize(int(count), nullptr, true)) {
                file.fail("out of memory");
                return inconsistent();
            }
            for (int i = 0; i < lightShots.count; ++i) {
                if (!readLightShot(lightShots[i], file, state)) {
                    return inconsistent();
                }
                const LightShot& shot = lightShots[i];
                // A wrong number of images is only logged; the loops over views elsewhere stop at
                // the images a shot really has.
                if (shot.images.count != views.count) {
                    logPrintf("WARNING9!!! The material layer %d has unexpected view count %d "
                              "(expected %d)\n",
                              i, shot.images.count, views.count);
                }
                // A one-pixel first image next to a first shot of more than 10 pixels marks the
                // file as compact. MakeCompact acts on the flag after all chunks are read.
                if (shot.images.count > 0 && shot.images[0].cells() == 1 &&
                    lightShots[0].images.count > 0 && lightShots[0].images[0].cells() > 10) {
                    flags |= compactViewsFlag;
                }
            }
            break;
        }
        case tags::HeightField:
            if (!readFloatField(heightMap, file, false)) {
                return inconsistent();
            }
            heightMap.calcMinMax();
            // Moves the lowest point to zero, so heights from -2 to 3 become 0 to 5. The sized
            // form of this chunk is not shifted here.
            if (std::fabs(heightMap.minValue) > 1e-14f) {
                const float shift = heightMap.minValue;
                for (int64_t i = 0; i < heightMap.cells(); ++i) {
                    heightMap.data[i] -= shift;
                }
                heightMap.maxValue -= shift;
                heightMap.minValue = 0.0f;
            }
            break;
        case sizedTag(tags::HeightField):
            if (!readFloatField(heightMap, file, true)) {
                return inconsistent();
            }
            break;
        case tags::Enlargement32:
            enlargementMap.shortCells() = 0;
            if (!readEnlargementMap(enlargementMap, file, false)) {
                return inconsistent();
            }
            break;
        case sizedTag(tags::Enlargement16):
            // Short cells hold a plain pixel index, the others a packed position; the zone
            // sampling reads this flag to tell them apart.
            enlargementMap.shortCells() = 1;
            if (!readEnlargementMap(enlargementMap, file, true)) {
                return inconsistent();
            }
            break;
        case tags::Settings:
        case sizedTag(tags::Settings):
            // Defaults go in first and the file's block is read over them.
            settings.setDefaults();
            if (tag == tags::Settings) {
                file.readU32(length);
            }
            file.readLengthRule(settings.words, kSettingsBytes, length);
            break;
        case tags::Ccs:
        case sizedTag(tags::Ccs):
            readArray(static_cast<iArray<PointF>&>(ccs), file, false);
            break;
        case tags::DroppedPoints:
        case sizedTag(tags::DroppedPoints): {
            // Read just to bring the file to the next tag; the points are gone when the block
            // ends.
            iArray<PointF> dropped;
            readArray(dropped, file, false);
            break;
        }
        case tags::TexelSize:
        case sizedTag(tags::TexelSize):
            file.readF32(texelSize);
            break;
        case tags::PreviewLight:
        case sizedTag(tags::PreviewLight):
            file.readU32(previewLight);
            break;
        case tags::Trailer:
            // From calibration version 10 on the weight scales have been set from the calibration
            // block, and no further words are read here.
            if (calVersion < 10) {
                file.readF32(lightBlendTable.weightScale);
                file.readF32(viewBlendTable.weightScale);
            }
            reading = false;
            break;
        case tags::SmoothModel:
        case sizedTag(tags::SmoothModel):
        case sizedTag(tags::SmoothModelB):
            if (!readSmoothModel(smoothModel, this, file, state)) {
                return inconsistent();
            }
            break;
        case tags::HorizonMaps:
        case sizedTag(tags::HorizonMaps):
            for (R2Field<uchar>& map : horizonMaps) {
                if (!readByteField(map, file)) {
                    return inconsistent();
                }
            }
            break;
        case tags::Ignored12:
        case sizedTag(tags::Ignored12):
            file.skip(12);
            break;
        case sizedTag(tags::ReferenceImage):
            if (!readImage(referenceImage, file, nullptr)) {
                return inconsistent();
            }
            break;
        case sizedTag(tags::DroppedShot): {
            LightShot dropped;
            if (!readLightShot(dropped, file, state)) {
                return inconsistent();
            }
            break;
        }
        case sizedTag(tags::Stamps): {
            // The block starts out with the present stamps, 4 + 4 + 16 bytes, so bytes that the
            // read does not touch keep their values.
            unsigned char block[kStampBytes];
            std::memcpy(block, &buildStamp, 4);
            std::memcpy(block + 4, &lastStamp, 4);
            std::memcpy(block + 8, stampRest, 16);
            file.readLengthRule(block, kStampBytes, length);
            std::memcpy(&buildStamp, block, 4);
            std::memcpy(&lastStamp, block + 4, 4);
            std::memcpy(stampRest, block + 8, 16);
            break;
        }
        case sizedTag(tags::ValueMap):
            if (!readFloatField(valueMap, file, false)) {
                return inconsistent();
            }
            break;
        case sizedTag(tags::Averages):
            // The chunk has no count of its own: it holds one pair of arrays for each light shot,
            // so the shots must have been read before it.
            for (int i = 0; i < lightShots.count; ++i) {
                readArray(lightShots[i].averageColors, file, false);
                readArray(lightShots[i].symmetricColors, file, false);
                if (!file.problem.empty()) {
                    return inconsistent();
                }
            }
            averagesGiven = true;
            break;
        case sizedTag(tags::LightInfos): {
            // The lights from the calibration are saved because the read replaces the array.
            // growLights takes the entries missing in the file from this copy.
            iArray<LightInfo> before(lights);
            readArray(lights, file, true);
            if (!file.problem.empty()) {
                return inconsistent();
            }
            if (!growLights(*this, before)) {
                file.fail("out of memory");
                return inconsistent();
            }
            break;
        }
        case sizedTag(tags::Skipped21): {
            uint32_t skip = 0;
            if (file.readLength(length, skip)) {
                file.skip(skip);
            }
            break;
        }
        case sizedTag(tags::LightsCount): {
            uint32_t count = 0;
            file.readU32(count);
            if (count > kMaxLightsCount) {
                char why[64];
                std::snprintf(why, sizeof why, "lights count %u", count);
                file.fail(why);
                return inconsistent();
            }
            if (int32_t(count) != lightCount) {
                logPrintf("WARNING9!!! The lights count %d is inconsistent with the blend table "
                          "%d!",
                          int(count), lightCount);
                // The count can only grow: a table of 5 and a stored 8 give 8, a stored 3 leaves
                // 5. The empty array passed on means that new entries get default lights.
                lightCount = std::max(lightCount, int32_t(count));
                if (!growLights(*this, iArray<LightInfo>())) {
                    file.fail("out of memory");
                    return inconsistent();
                }
            }
            break;
        }
        case sizedTag(tags::ByteList):
            readArray(byteList, file, false);
            break;
        case sizedTag(tags::Rte): {
            readArray(rtePoints, file, false);
            if (!file.problem.empty()) {
                return inconsistent();
            }
            file.read(uvMatrix, 16);
            // The matrix is stored by rows. For 2, 0, 0, 4 the determinant is 8 and the inverse
            // 0.5, 0, 0, 0.25.
            const float a = uvMatrix[0], b = uvMatrix[1], c = uvMatrix[2], d = uvMatrix[3];
            const float det = a * d - b * c;
            uvMatrixInverse[0] = d / det;
            uvMatrixInverse[1] = -b / det;
            uvMatrixInverse[2] = -c / det;
            uvMatrixInverse[3] = a / det;
            break;
        }
        case sizedTag(tags::ColorMatrix):
            file.readLengthRule(colorMatrix, kColorMatrixBytes, length);
            break;
        default:
            // A refused chunk ends the reading as an end mark would; the checks below still run.
            if (!ReadUnknownChunk(tag, file, length)) {
                reading = false;
            }
            break;
        }
        // Catches the problems of cases that do not test for them on their own.
        if (!file.problem.empty()) {
            return inconsistent();
        }
    }
    stopTag = 0xFFFFFFFFu;
    file.close();
    {
        std::string why;
        // Has to run before the first pass, because the passes and lookups index with these values
        // without testing them. The reason goes through file.problem so that the usual message is
        // used.
        if (!validate(*this, why)) {
            file.problem = why;
            return inconsistent();
        }
    }
    if (compactViews()) {
        MakeCompact(false);
    }
    Clock::time_point timer = Clock::now();
    // Each call restarts the timer, so a logged time covers the steps since the previous lap and
    // not the whole load.
    auto lap = [&timer]() {
        const Clock::time_point now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - timer).count();
        timer = now;
        return seconds;
    };

    // The inverse colour matrix, in double precision (a singular matrix is not tested).
    {
        double m[9], inv[9];
        for (int i = 0; i < 9; ++i) {
            m[i] = colorMatrix[i];
        }
        const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                           m[2] * (m[3] * m[7] - m[4] * m[6]);
        inv[0] = (m[4] * m[8] - m[5] * m[7]) / det;
        inv[1] = (m[2] * m[7] - m[1] * m[8]) / det;
        inv[2] = (m[1] * m[5] - m[2] * m[4]) / det;
        inv[3] = (m[5] * m[6] - m[3] * m[8]) / det;
        inv[4] = (m[0] * m[8] - m[2] * m[6]) / det;
        inv[5] = (m[2] * m[3] - m[0] * m[5]) / det;
        inv[6] = (m[3] * m[7] - m[4] * m[6]) / det;
        inv[7] = (m[1] * m[6] - m[0] * m[7]) / det;
        inv[8] = (m[0] * m[4] - m[1] * m[3]) / det;
        for (int i = 0; i < 9; ++i) {
            colorMatrixInverse[i] = float(inv[i]);
        }
    }
    for (int i = 0; i < lights.count; ++i) {
        const Vector d = lights[i].direction;
        const float len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        // Written as a negated test so that a length that is not a number fails too. Such a light
        // is turned to the normal direction instead of failing the load.
        if (!(len >= 0.99f && len <= 1.01f)) {
            logPrintf("WARNING8!!! Light %d direction is not unit vector (%f), probably not "
                      "initialized.\n",
                      i, double(len));
            lights[i].direction = Vector{0.0f, 0.0f, 1.0f};
        }
    }
    // Shots with fewer than two images can't serve several views, so the views shrink to one along
    // the normal. This must come before the passes, which size their tables by views.count.
    if (lightShots.count > 0 && lightShots[0].images.count < 2 && views.count > 1) {
        logPrintf("WARNING6!!! top view material with inconsistent  view directions\n");
        views.SetSize(1, nullptr, true);
        views[0] = Vector{0.0f, 0.0f, 1.0f};
    }
    if (rtePoints.count > 0 && enlargementMap.cells() > 0 && views.count >= 2) {
        logPrintf("WARNING6!!! RTE material with enlargement map\n");
    }
    // Comes first among the passes, because the zone divisors and the checks further down read the
    // average colours.
    CalcPlain(averagesGiven, true);
    logPrintf("calc plain:%g\n", lap());
    // findHolder compares against this name, so it is set only when the data has passed the
    // checks.
    std::memcpy(fileName, nameCopy, sizeof fileName);
    if (ccs.count > 0) {
        InitCCN();
        logPrintf("init cc spectrum:%g\n", lap());
    }
    // A flake mode without the keep setting can't go with an enlargement map: the map is dropped
    // and the mode becomes 7. The zone divisors sample through the map if it exists, so this has
    // to happen before them.
    if (enlargementMap.cells() > 0 && settings.i(ScanSettings::flakeMode) != 0 &&
        settings.i(ScanSettings::flakeKeepUV) == 0) {
        logPrintf("WARNING1!!! A flake mode material contains enlargement map\n");
        settings.setI(ScanSettings::flakeMode, 7);
        enlargementMap.Clear();
    }
    // The calibration switched the flag on as a first guess. Here it is decided: views are rotated
    // only when there are at least two and some light has a rotation sine that isn't practically
    // zero. CalcContDivizor depends on the result.
    flags &= ~uint32_t(sampleRotationFlag);
    if (views.count >= 2) {
        for (int i = 0; i < lights.count; ++i) {
            if (std::fabs(lights[i].rotationSin) > 1e-6f) {
                flags |= sampleRotationFlag;
                break;
            }
        }
    }
    logPrintf("Sample rotation:%d\n", sampleRotation() ? 1 : 0);
    smoothModel.CalcContDivizor(*this, false);
    BuildInverse();
    logPrintf("build inv:%f\n", lap());
    lightFade = 0;
    if (smoothModel.zones.count == 0) {
        int indices[20];
        float weights[20];
        // Asks the light table about a direction almost in the surface plane. If the weights found
        // there reach half, the lights are taken to extend to the horizon: 0.3 + 0.3 gives 1 and
        // 0.2 gives 0.
        const int n =
            lightBlendTable.lookup(Vector{0.999f, 0.0f, 0.001f}, indices, weights, 0, 0.01f);
        float sum = 0.0f;
        for (int i = 0; i < n && i < 20; ++i) {
            sum += weights[i];
        }
        lightFade = sum >= 0.5f ? 1 : 0;
    }
    logPrintf("LightFade: %d\n", int(lightFade));
    loadTime = int32_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (settings.i(ScanSettings::plainMode) == 0 && lightShots.count > 0 &&
        lightShots[0].images.count > 0) {
        const Img& first = lightShots[0].images[0];
        // Sides of 2 to 9 pixels cause the warning; a side of one pixel does not.
        if ((first.width >= 2 && first.width <= 9) || (first.height >= 2 && first.height <= 9)) {
            logPrintf("WARNING8!!! The material resolution is very small but is not plain, "
                      "possible moire artifacts!\n");
        }
    }
    // Two shots may follow the lights: the reference shot at lightCount and the one at lightCount
    // + 1 that marks a translucent material.
    if (lightShots.count > lightCount + 2) {
        logPrintf("WARNING9!!! the material contains unexpectedly big light count %d %d\n",
                  lightShots.count, lightCount);
    }
    {
        int bad = 0;
        float minimum[3] = {1.0f, 1.0f, 1.0f};
        for (int s = 0; s < lightShots.count; ++s) {
            const iArray<Color>& averages = lightShots[s].averageColors;
            for (int i = 0; i < averages.count; ++i) {
                const float c[3] = {averages[i].r, averages[i].g, averages[i].b};
                const float m = std::max(c[0], std::max(c[1], c[2]));
                // Colours whose largest channel is below 0.01 are too dark for a ratio and are
                // skipped, as are values that are not numbers.
                if (!(m >= 0.01f)) {
                    continue;
                }
                for (int k = 0; k < 3; ++k) {
                    // Each channel is measured against the largest one, so the test does not
                    // depend on brightness. In (0.5, 0.4, 0.01) blue has a ratio of 0.02 and is
                    // counted.
                    const float ratio = c[k] / m;
                    if (ratio < 0.03f) {
                        ++bad;
                    }
                    minimum[k] = std::min(minimum[k], ratio);
                }
            }
        }
        if (bad != 0) {
            logPrintf("WARNING8 %d of %d  colors with bad representation in the current color "
                      "space (min colors:%f %f %f). Use calcclrspace to fix this!\n",
                      bad, lightShots.count * views.count, double(minimum[0]), double(minimum[1]),
                      double(minimum[2]));
        }
    }
    if (compactViews()) {
        CheckSparks(50.0f);
    }
    if (smoothModel.zones.count > 0) {
        CheckSmoothColor();
    }
    // Without the reference shot there is nothing to check.
    if (lightCount >= 0 && lightCount < lightShots.count &&
        lightShots[lightCount].averageColors.count > 0) {
        const Color first = lightShots[lightCount].averageColors[0];
        // Adds up what leaves the surface: twice the reference average plus the average of the
        // translucent shot. With 0.4 and 0.3 the sum is 1.1, more than came in, so a multiplier of
        // 1 brings the warning while 0.9 gives 0.99 and does not.
        Color a{2.0f * first.r, 2.0f * first.g, 2.0f * first.b};
        if (lightCount + 1 < lightShots.count && lightShots[lightCount + 1].images.count > 0 &&
            lightShots[lightCount + 1].averageColors.count > 0) {
            const Color t = lightShots[lightCount + 1].averageColors[0];
            a = Color{a.r + t.r, a.g + t.g, a.b + t.b};
        }
        const float m = std::max(a.r, std::max(a.g, a.b));
        if (m * settings.f(ScanSettings::indirectMul) > 1.0f) {
            logPrintf("WARNING9!!! The material absorption is negative, but no indirect "
                      "multiplier is applied!\n");
        }
    }
    logPrintf("total load:%d ms\n", loadTime);
    return true;
}

// The cache.

iArray<DataHolder*>& holderList() {
    // Created on first use. The functions below look at the list and change it with holderLock
    // held.
    static iArray<DataHolder*> list;
    return list;
}

std::recursive_mutex& holderLock() {
    // Recursive, because attachFile holds it while it calls findHolder, which takes it again.
    static std::recursive_mutex lock;
    return lock;
}

// Compares the names letter by letter, so two spellings of one path count as two files. name must
// not be null. The result carries no reference of its own: a caller who keeps it must raise
// refCount before letting go of holderLock.
DataHolder* findHolder(const char* name) {
    std::lock_guard<std::recursive_mutex> guard(holderLock());
    iArray<DataHolder*>& list = holderList();
    for (int i = 0; i < list.count; ++i) {
        if (std::strcmp(list[i]->fileName, name) == 0) {
            return list[i];
        }
    }
    return nullptr;
}

// Moves this object to the holder of the named file: it keeps the present one if the name is the
// same, shares one that is already loaded, or loads a new one. On failure it returns false, holder
// is null and, for a failed load, lastLoadError has the reason.
bool MatScanned::attachFile(const char* name) {
    if (holder && std::strcmp(holder->fileName, name ? name : "") == 0) {
        logPrintf("#skip load\n");
        return true;
    }
    // The old holder is given up before the new one is sought, so it is not restored if the new
    // file fails to load.
    if (holder) {
        holder->release();
        holder = nullptr;
    }
    DataHolder* found = nullptr;
    {
        // The lock is held through the whole load. Other threads that want the same file wait and
        // then find it in the list, and loads of different files run one after another.
        std::lock_guard<std::recursive_mutex> guard(holderLock());
        found = name ? findHolder(name) : nullptr;
        if (found) {
            found->refCount += 1;
            logPrintf("#holder found %s ++++++ refs:%d\n", name, found->refCount);
        } else {
            found = new DataHolder();
            if (found->Load(name)) {
                // No count is added here: the new holder's starting reference belongs to this
                // object.
                holderList().Add(found);
            } else {
                // The message is copied before the holder that owns it is deleted.
                lastLoadError = found->loadError;
                delete found;
                found = nullptr;
            }
        }
    }
    holder = found;
    return holder != nullptr;
}

// Gives back one reference and, with the last one, takes the holder out of the list and deletes
// it. The caller must not use the pointer afterwards. The guard can still unlock after the delete
// because the mutex is a static and not part of the holder.
void DataHolder::release() {
    std::lock_guard<std::recursive_mutex> guard(holderLock());
    logPrintf("#DataHolder release %s -------------- refcount: %d\n", fileName, refCount);
    refCount -= 1;
    iArray<DataHolder*>& list = holderList();
    int at = -1;
    for (int i = 0; i < list.count; ++i) {
        if (list[i] == this) {
            at = i;
        }
    }
    // A holder that isn't in the list is left alone even at zero references.
    if (refCount > 0 || at < 0) {
        return;
    }
    // The last entry fills the gap, so the order of the list is not kept.
    list[at] = list[list.count - 1];
    list.SetSize(list.count - 1);
    delete this;
}

// A loaded holder answers first, with its settings as they stand now, including a flake mode that
// Load has changed. Otherwise the settings are looked for at the end of the file. out must have
// room for kSettingsBytes.
bool readFileSettings(const char* name, void* out) {
    {
        std::lock_guard<std::recursive_mutex> guard(holderLock());
        if (const DataHolder* h = findHolder(name)) {
            std::memcpy(out, h->settings.words, kSettingsBytes);
            return true;
        }
    }
    return findTrailingChunk(name, sizedTag(tags::Settings), out, kSettingsBytes);
}

// Searches the last bytes of the file for the tag without walking the chunks, and copies the data
// behind the first match. A file shorter than the window gives false.
bool findTrailingChunk(const char* name, uint32_t tag, void* out, int capacity) {
    int64_t size = 0;
    FILE* stream = ScanFile::openRegular(name, size);
    if (!stream) {
        return false;
    }
    unsigned char window[kTrailingWindow];
    const bool read = size >= kTrailingWindow &&
                      fseeko(stream, off_t(size - kTrailingWindow), SEEK_SET) == 0 &&
                      std::fread(window, 1, kTrailingWindow, stream) == size_t(kTrailingWindow);
    std::fclose(stream);
    if (!read) {
        return false;
    }
    // Chunks have no alignment, so every byte position is tried. The last one leaves room for the
    // tag, its length and one byte of data, 9 in all.
    for (int i = 0; i <= kTrailingWindow - 9; ++i) {
        uint32_t word;
        std::memcpy(&word, window + i, 4);
        if (word != tag) {
            continue;
        }
        int32_t length;
        std::memcpy(&length, window + i + 4, 4);
        // Three limits hold the copy in bounds: a negative length becomes 0, then the room in out
        // and the rest of the window cap it. A length of 400 with a capacity of 256 copies at most
        // 256. The result is true even if less than the full chunk was copied.
        int64_t n = std::max<int64_t>(length, 0);
        n = std::min<int64_t>(n, std::max(capacity, 0));
        n = std::min<int64_t>(n, kTrailingWindow - (i + 8));
        std::memcpy(out, window + i + 8, size_t(n));
        return true;
    }
    return false;
}

void DataHolder::infoText(std::string& out) const {
    out.clear();
    if (lightShots.count == 0 || lightShots[0].images.count == 0) {
        out = "Not a valid material\n";
        return;
    }
    char line[128];
    auto add = [&](const char* format, auto... values) {
        // A single line is cut at 127 characters, while the collected text can grow freely.
        std::snprintf(line, sizeof line, format, values...);
        out += line;
    };
    int w = 0, h = 0;
    texelResolution(w, h);
    // The texel size is in centimetres: 1000 texels of 0.01 give 10.00 cm.
    add("Physical Size:%.2f x %.2f cm\n", double(float(w) * texelSize),
        double(float(h) * texelSize));
    if (rtePoints.count > 0) {
        out += "RTE\n";
    }
    if (settings.f(ScanSettings::indirectMul) < 0.95f) {
        out += "Fluorescent\n";
    }
    if (settings.f(ScanSettings::thickness) > 0.01f) {
        // From centimetres to millimetres: 0.25 is shown as 2.5 mm.
        add("Volumetric %.1f mm\n", double(settings.f(ScanSettings::thickness) * 10.0f));
    }
    if (lightShots.count > lightCount + 1 && lightShots[lightCount + 1].images.count > 0) {
        out += "Translucent\n";
    }
    if (heightMap.cells() > 0) {
        out += "Non flat\n";
    }
    if (settings.f(ScanSettings::fuzz) > 1e-6f) {
        out += "Fuzzy\n";
    }
    if (settings.i(ScanSettings::flakeMode) != 0) {
        out += "Sparkly\n";
    }
    if (wideColorSpace()) {
        out += "Wide color space\n";
    }
    // Level 0 means no requirement, and the line is left out.
    if (const int level = requiredLevel()) {
        add("Require Kova %d\n", level);
    }
    add("Build Stamp:%d\nLast Stamp:%d\n", buildStamp, lastStamp);
    // The text is returned in full; a length above 384 is only logged.
    if (out.size() > 384) {
        logPrintf("#WARNING0!!! The info size is near to the SDK limit ");
    }
}

} // namespace KovaScan
