// kova fluid cache: the fluid cache library's channel streams and frames.
#include "fluid/cache/channel_mappings.h"
#include "fluid/cache/frame_blend.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/frame_import.h"
#include "fluid/cache/native_reader.h"
#include "fluid/cache/particles_to_grid.h"
#include "fluid/cache/sg_compressor.h"
#include "fluid/cache/symbol_stream.h"
#include "fluid/util/log_message.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"
#include "platform/kova/valloc.h"
#include "tools/kova/command.h"
#include "tools/kova/common/console_progress.h"
#include "tools/kova/common/png_writer.h"
#include "tools/kova/fluid/fluid_args.h"
#include "tools/kova/fluid/fluid_commands.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kovatool {
namespace {

// Runs the fluid cache subcommands: raw channel and symbol streams are decoded or encoded, and
// whole cache frames are read, described, sliced, blended or rebuilt from particles. Each
// subcommand pairs an argument struct with a function and a Command constant that binds options to
// the struct's fields. The functions first turn option text into checked numbers, then start a
// Pool, load bytes or a frame, print results to stdout and return 0 or a failure code. Frame
// subcommands share readFrame for loading and printFrameInfo, printChannels or writeSlice for
// output. The library log is global, so LogToFile captures it one scope at a time and the wanted
// lines are copied to stderr.
const kovatool::Group kGroup{"fluid cache", "cache frames and their compressed channel streams"};

// Streams and block files above this size are refused rather than read into memory.
constexpr std::streamoff kMaxInputBytes = std::streamoff(1) << 31;

// Loads a whole file into out, leaving a message in problem when it returns false. The size is
// taken by seeking to the end, so the path has to name something seekable. An empty file succeeds
// with an empty vector.
bool readBytes(const std::string& path, std::vector<uint8_t>& out, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A failed tellg gives -1, which has to be caught before the cast to size_t below turns it
    // into a huge count. A file of exactly 2^31 bytes still passes.
    if (size < 0 || size > kMaxInputBytes) {
        problem = path + ": too large";
        return false;
    }
    in.seekg(0);
    out.resize(size_t(size));
    // The read is skipped for size 0, where data() may be null and there is nothing to fetch.
    if (size > 0 && !in.read(reinterpret_cast<char*>(out.data()), size)) {
        problem = path + ": cannot read";
        return false;
    }
    return true;
}

// "A,B,C" as three integers.
std::vector<long long> triple(const std::string& text, const char* what, long long low,
                              long long high) {
    // Items are range checked one by one by integer(), which gets the option name for its message.
    // Callers index the result 0 to 2 without looking at its size, so they rely on usageError not
    // returning when the count is wrong.
    std::vector<long long> v;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ',')) {
        v.push_back(integer(item, what, low, high));
    }
    if (v.size() != 3) {
        usageError(std::string(what) + " '" + text + "' must be three numbers A,B,C");
    }
    return v;
}

// The float counterpart of triple, without a range. Numbers are parsed as double and then
// narrowed, so the printed sample point is the nearest float to what was typed.
std::vector<float> triplef(const std::string& text, const char* what) {
    std::vector<float> v;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ',')) {
        double d = 0;
        if (!readNumber(item, d)) {
            usageError(std::string(what) + " '" + text + "' must be three numbers X,Y,Z");
        }
        v.push_back(float(d));
    }
    if (v.size() != 3) {
        usageError(std::string(what) + " '" + text + "' must be three numbers X,Y,Z");
    }
    return v;
}

// Prints the label and the values on a single line; with n of 0 that is the label alone. Nine
// significant digits are enough to recover a 32-bit float exactly, so the output can be compared
// or fed back without loss.
void printValues(const char* label, const float* v, size_t n) {
    std::printf("%s", label);
    for (size_t i = 0; i < n; ++i) {
        std::printf(" %.9g", double(v[i]));
    }
    std::printf("\n");
}

// The module log sent to a temporary file for one scope, so its lines can go to stderr.
class LogToFile {
public:
    // mkstemp creates the file under a unique name and opens it, but the log is set by path, so
    // the descriptor is closed at once. If no file can be made, m_path stays empty, the log
    // setting is left alone and text() returns an empty string.
    LogToFile() {
        char name[] = "/tmp/kova_fluid_cache_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
            m_path = name;
            TRNUtils::setLogFile(m_path.c_str());
        }
    }
    // The log is detached before the file is removed. It is reset to null and not to an earlier
    // setting, so two of these scopes must not overlap: the end of the inner one would cut off the
    // outer one's log.
    ~LogToFile() {
        TRNUtils::setLogFile(nullptr);
        if (!m_path.empty()) {
            std::remove(m_path.c_str());
        }
    }
    // A copy would remove the same file and reset the log a second time, so copying is ruled out.
    LogToFile(const LogToFile&) = delete;
    LogToFile& operator=(const LogToFile&) = delete;
    // Reads the file afresh at each call, so it returns what has been written up to then. It has
    // to be called while the object lives, since the destructor removes the file.
    std::string text() const {
        std::ifstream in(m_path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string m_path;
};

// A worker pool as the global thread manager while a command runs.
struct Pool {
    QuietPoolOutput quiet;
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    Pool() { TRNUtils::setGlobalThreadManager(&manager); }
    // The destructor body runs before the members are destroyed, so the global pointer is released
    // while manager still exists.
    ~Pool() { TRNUtils::releaseGlobalThreadManager(); }
};

// decode

struct DecodeArgs {
    // The numbers are kept as text so that decode can range check them and name the option in the
    // message. An empty block or threads means the option was not given.
    std::string stream;
    std::string values;
    std::string block;
    std::string threads;
};

// Decodes one stream into exactly n floats and prints them whatever the result, so a damaged
// stream still shows what was decoded before it failed.
int decode(const DecodeArgs& args) {
    const long long n = integer(args.values, "--values", 0, 1LL << 28);
    // Without --threads the compressor is handed -1, a value the option itself cannot produce
    // because its range starts at 1.
    const int threads = args.threads.empty() ? -1 : int(integer(args.threads, "--threads", 1, 256));
    std::vector<long long> block;
    if (!args.block.empty()) {
        // The three numbers are checked for form and range but not used afterwards. Only whether
        // block is empty matters, as it picks the one or three dimensional compressor below.
        block = triple(args.block, "--block", 0, INT32_MAX);
    }
    std::vector<uint8_t> bytes;
    std::string problem;
    if (!readBytes(args.stream, bytes, problem)) {
        return fluidFailure(problem);
    }
    // The buffer starts at 0, so positions the decompressor does not write print as 0. The cap of
    // 2^28 values on n keeps this allocation to at most 1 GiB.
    std::vector<float> out(size_t(n), 0.0f);
    Pool pool;
    LogToFile log;
    int result = 0;
    if (block.empty()) {
        TRNUtils::SGCompressor<1> c;
        c.threadCount = threads;
        result = c.decompress(bytes.data(), int64_t(bytes.size()), out.data(), n);
    } else {
        TRNUtils::SGCompressor<3> c;
        c.threadCount = threads;
        result = c.decompress(bytes.data(), int64_t(bytes.size()), out.data(), n);
    }
    std::printf("result %d\n", result);
    printValues("values", out.data(), out.size());
    if (result != 0) {
        // stdout is buffered and stderr normally is not, so flushing here keeps the result and
        // values ahead of the log lines when both go to the same place.
        std::fflush(stdout);
        std::fputs(log.text().c_str(), stderr);
        return 1;
    }
    return 0;
}

// The Command holds the name, a short summary, the help text, a lambda that binds options to the
// argument struct, and the function to run. Options marked required are enforced by CLI11 while
// parsing, so decode does not check for them.
const kovatool::Command<DecodeArgs> kDecode{
    "fluid cache decode", "decompress a channel stream",
    "Decompresses the bytes of STREAM into N floats (initially 0) and prints 'result R'\n"
    "(0 ok, 1 jobs not run, 2 damaged stream, 3 out of memory), then the values on one line.\n"
    "With --block the stream is read as three-dimensional blocks (the size it carries is used;\n"
    "the option only selects the kind). A result other than 0 prints the log lines on stderr\n"
    "and exits 1.\n",
    [](CLI::App& app, DecodeArgs& a) {
        app.add_option("STREAM", a.stream, "the compressed stream file")->required();
        app.add_option("--values", a.values, "the number of floats to decode into")
            ->type_name("N")
            ->required();
        app.add_option("--block", a.block, "read block zones (DX,DY,DZ)")->type_name("DX,DY,DZ");
        app.add_option("--threads", a.threads, "worker threads")->type_name("T");
    },
    decode};

// symbols

struct SymbolsArgs {
    std::string stream;
    std::string count;
};

// Decodes up to n integers directly from a symbol stream, with no compressor around it. The values
// decoded before any damage are printed, then the damage is reported as a failure. Log lines are
// captured but not shown.
int symbols(const SymbolsArgs& args) {
    const long long n = integer(args.count, "--count", 0, 1LL << 28);
    std::vector<uint8_t> bytes;
    std::string problem;
    if (!readBytes(args.stream, bytes, problem)) {
        return fluidFailure(problem);
    }
    LogToFile log;
    TRNUtils::SymbolStream s;
    if (!s.init(bytes.data(), false, int64_t(bytes.size()))) {
        return fluidFailure(args.stream + ": out of memory");
    }
    std::vector<float> values;
    std::printf("values");
    for (long long i = 0; i < n && !s.damaged(); ++i) {
        const int32_t v = s.decode();
        // Damage is tested again after decode because it may be found while reading this very
        // value, which is then meaningless and must not be printed. The loop condition then ends
        // the run.
        if (!s.damaged()) {
            std::printf(" %d", v);
        }
    }
    std::printf("\n");
    if (s.damaged()) {
        return fluidFailure(args.stream + ": damaged symbol stream");
    }
    return 0;
}

const kovatool::Command<SymbolsArgs> kSymbols{
    "fluid cache symbols", "decode the values of a bare symbol stream",
    "Decodes N integers of the symbol stream in FILE and prints them on one line.\n",
    [](CLI::App& app, SymbolsArgs& a) {
        app.add_option("STREAM", a.stream, "the symbol stream file")->required();
        app.add_option("--count", a.count, "the number of values")->type_name("N")->required();
    },
    symbols};

// encode

struct EncodeArgs {
    std::string input;
    std::string rate;
    // The defaults are text like any typed value, so they pass through the same integer() checks
    // in encode.
    std::string levels = "1";
    std::string zones = "1";
    std::string output;
};

// Parses the whole text file first, then compresses it as a one-dimensional stream and writes the
// bytes unchanged, with no header added, so the output can be given to decode as its STREAM.
int encode(const EncodeArgs& args) {
    const int rate = int(integer(args.rate, "--rate", 0, 32));
    const int levels = int(integer(args.levels, "--levels", 0, 255));
    const int zones = int(integer(args.zones, "--zones", 1, 65535));
    std::ifstream in(args.input);
    if (!in) {
        return fluidFailure(args.input + ": cannot open: " + std::strerror(errno));
    }
    std::vector<float> values;
    std::string line;
    while (std::getline(in, line)) {
        // '#' starts a comment to the end of the line.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        while (words >> word) {
            double d = 0;
            if (!readNumber(word, d)) {
                return fluidFailure(args.input + ": '" + word + "' is not a number");
            }
            values.push_back(float(d));
            // The limit is tested as values arrive, so an oversized file stops the parse early. It
            // equals the largest --values that decode accepts, so whatever is encoded here can be
            // decoded in one call.
            if (values.size() > (size_t(1) << 28)) {
                return fluidFailure(args.input + ": too many values");
            }
        }
    }
    Pool pool;
    LogToFile log;
    TRNUtils::SGCompressor<1> c;
    TRNUtils::TrnArray<uint8_t> out;
    if (!c.compressZoned(values.data(), int64_t(values.size()), zones, rate, 0.0f, levels, 1.0f,
                         0.0f, out)) {
        // The log text is copied out before the failure message, while the temporary file still
        // exists.
        std::fputs(log.text().c_str(), stderr);
        return fluidFailure(args.input + ": out of memory");
    }
    std::ofstream file(args.output, std::ios::binary);
    if (!file || !file.write(reinterpret_cast<const char*>(out.data), out.count)) {
        return fluidFailure(args.output + ": cannot write");
    }
    const int written =
        out.count >= 2 && out.data[0] == 0x02 ? int(out.data[2] | out.data[3] << 8) : 1;
    std::printf("bytes %d, zones %d\n", out.count, written);
    return 0;
}

const kovatool::Command<EncodeArgs> kEncode{
    "fluid cache encode", "compress floats into a channel stream",
    "Reads whitespace-separated floats ('#' starts a comment) from FLOATS and writes them as a "
    "compressed channel\n"
    "stream: quantised at RATE bits (20 or more: stored raw) with LEVELS of differencing, cut\n"
    "into K zones. Prints 'bytes B, zones K'.\n",
    [](CLI::App& app, EncodeArgs& a) {
        app.add_option("FLOATS", a.input, "the text file of floats")->required();
        app.add_option("--rate", a.rate, "quantisation bits")->type_name("R")->required();
        app.add_option("--levels", a.levels, "delta coding order (default 1)")->type_name("L");
        app.add_option("--zones", a.zones, "zones (default 1)")->type_name("K");
        app.add_option("-o", a.output, "the stream file to write")->type_name("STREAM")->required();
    },
    encode};

// The lines of the grid channels ids: presence and range, with values the cells, then per cell
// and per sample point the value of every channel.
void printChannels(TorvaneFrameData& frame, const std::vector<int>& ids, bool values,
                   const std::vector<std::string>& cells, const std::vector<std::string>& samples) {
    for (int id : ids) {
        ChannelSlot* slot = frame.getChannel(id);
        float lo = 0, hi = 0;
        const bool range = frame.channelDisplayInfo(id, lo, hi);
        std::printf("channel %d %s: %s, range ", id, channelNameOf(id),
                    slot->present ? "present" : "absent");
        if (range) {
            std::printf("%.9g %.9g\n", double(lo), double(hi));
        } else {
            std::printf("unset\n");
        }
        // Presence and data are tested separately, as a slot may be marked present while its data
        // pointer is null. The values are copied one at a time through valueAt into a plain float
        // array for printValues.
        if (values && slot->present && slot->data) {
            std::vector<float> v(size_t(slot->data->cellCount()));
            for (size_t k = 0; k < v.size(); ++k) {
                v[k] = slot->data->valueAt(int64_t(k));
            }
            printValues("values", v.data(), v.size());
        }
    }
    for (const std::string& c : cells) {
        // The full int32 range is let through, so negative coordinates and ones beyond the grid
        // reach cellValues as they are. The parse happens here, after the channel lines have been
        // printed.
        const std::vector<long long> xyz = triple(c, "--cell", INT32_MIN, INT32_MAX);
        const int32_t cell[3] = {int32_t(xyz[0]), int32_t(xyz[1]), int32_t(xyz[2])};
        for (int id : ids) {
            // Starts at 0 so that a lookup which writes nothing prints 0 and not an indeterminate
            // value.
            float v = 0;
            frame.cellValues(cell, id, 1, &v);
            std::printf("cell %d %d %d channel %d: %.9g\n", cell[0], cell[1], cell[2], id,
                        double(v));
        }
    }
    for (const std::string& sp : samples) {
        const std::vector<float> p = triplef(sp, "--sample");
        for (int id : ids) {
            float v = 0;
            frame.getChannel(id);
            frame.sampleChannels(p.data(), id, 1, &v);
            std::printf("sample %.9g %.9g %.9g channel %d: %.9g\n", double(p[0]), double(p[1]),
                        double(p[2]), id, double(v));
        }
    }
}

// block

struct BlockArgs {
    std::string file;
    std::string size;
    std::string version;
    std::vector<std::string> remaps;
    std::vector<std::string> channels;
    std::vector<std::string> cells;
    std::vector<std::string> samples;
    bool values = false;
};

// Builds a frame by hand from a block without a cache file around it: the grid size, version and
// remapping come from the options, and the channel mask is collected by walking the block's
// records. From there on it is shown like a frame that was read.
int block(const BlockArgs& args) {
    const std::vector<long long> size = triple(args.size, "--size", 0, 1 << 16);
    // Sides of up to 2^16 would allow 2^48 cells, so the product needs its own limit.
    // 1024,1024,256 is exactly 2^28 and passes. A side of 0 is accepted too.
    if (double(size[0]) * double(size[1]) * double(size[2]) > double(1 << 28)) {
        usageError("--size '" + args.size + "' has more than 2^28 cells");
    }
    std::vector<uint8_t> bytes;
    std::string problem;
    if (!readBytes(args.file, bytes, problem)) {
        return fluidFailure(problem);
    }
    Pool pool;
    LogToFile log;
    auto frame = std::make_unique<TorvaneFrameData>();
    for (int a = 0; a < 3; ++a) {
        frame->gridSize[a] = int32_t(size[size_t(a)]);
    }
    if (!args.version.empty()) {
        frame->fileVersion = int32_t(integer(args.version, "--version", INT32_MIN, INT32_MAX));
    }
    for (const std::string& r : args.remaps) {
        // The split is at the first '='. The left part is the channel asked for and the right part
        // the file channel that serves it, so '3=5' sets channelRemap[3] to 5. The limit of 31 on
        // the left keeps the array index in range.
        const size_t eq = r.find('=');
        if (eq == std::string::npos) {
            usageError("--remap '" + r + "' must be ID=FILEID");
        }
        frame->channelRemap[integer(r.substr(0, eq), "--remap", 0, 31)] =
            int32_t(integer(r.substr(eq + 1), "--remap", 0, 31));
    }
    // The block is handled as 32-bit words; one to three bytes left over at the end are dropped.
    const size_t words = bytes.size() / 4;
    // The extra word keeps the request above zero bytes for an empty block, so a null result can
    // be read as out of memory. The memory is handed to the frame and is not freed in this
    // function.
    frame->compressedBlock = static_cast<int32_t*>(KUtils::vmalloc(words * 4 + 4));
    if (!frame->compressedBlock) {
        return fluidFailure(args.file + ": out of memory");
    }
    std::memcpy(frame->compressedBlock, bytes.data(), words * 4);
    // Counted in words, not bytes. The 2^31 byte limit of readBytes makes this at most 2^29, which
    // fits an int32_t.
    frame->compressedSize = int32_t(words);
    // The channels the block's records declare.
    for (size_t at = 0; at + 1 < words;) {
        const int32_t id = frame->compressedBlock[at];
        const int32_t length = frame->compressedBlock[at + 1];
        // A length of 0 or less, or one reaching past the block, ends the walk; the channels found
        // so far stay in the mask. Rejecting negative lengths first also keeps the cast to size_t
        // meaningful.
        if (length <= 0 || at + 2 + size_t(length) > words) {
            break;
        }
        // Ids outside 0 to 30 set no bit, but their payload is still stepped over so that later
        // records are found. Bit 31 would be the sign bit of the mask.
        if (id >= 0 && id < 31) {
            frame->channelMask |= 1 << id;
        }
        at += size_t(length) + 2;
    }
    std::vector<int> ids;
    for (const std::string& c : args.channels) {
        ids.push_back(int(integer(c, "--channel", 0, 31)));
    }

    TRNUtils::TrnString text;
    frame->describe(text, "\n", "  ");
    std::printf("%s\n", text.c_str());
    printChannels(*frame, ids, args.values, args.cells, args.samples);
    // Taken once after all channel work, so lines logged while channels were fetched and sampled
    // are included. They do not change the return value, which is 0 here even when something was
    // logged.
    const std::string lines = log.text();
    if (!lines.empty()) {
        std::fflush(stdout);
        std::fputs(lines.c_str(), stderr);
    }
    return 0;
}

const kovatool::Command<BlockArgs> kBlock{
    "fluid cache block", "describe a frame built from a compressed grid block",
    "Builds a frame of size NX,NY,NZ from BLOCK (records of channel id, payload length in\n"
    "words, payload), prints its description, then per --channel its presence and range\n"
    "(with --values its cells), per --cell the cell's value and per --sample the trilinear\n"
    "value of every asked channel. The library's log lines go to stderr.\n",
    [](CLI::App& app, BlockArgs& a) {
        app.add_option("BLOCK", a.file, "the compressed grid block file")->required();
        app.add_option("--size", a.size, "the grid size")->type_name("NX,NY,NZ")->required();
        app.add_option("--version", a.version, "the file version (default none)")->type_name("V");
        // In CLI11 an option bound to a vector takes as many words as follow it. expected(1)
        // limits it to one per use and take_all gathers the repeated uses, so '--remap 1=2 --remap
        // 3=4' gives two entries and a following BLOCK argument is not swallowed.
        app.add_option("--remap", a.remaps, "serve channel ID from file channel FILEID")
            ->type_name("ID=FILEID")
            ->expected(1)
            ->take_all();
        app.add_option("--channel", a.channels, "a channel to load and show")
            ->type_name("ID")
            ->expected(1)
            ->take_all();
        app.add_option("--cell", a.cells, "a cell to read")
            ->type_name("X,Y,Z")
            ->expected(1)
            ->take_all();
        app.add_option("--sample", a.samples, "a grid point to sample")
            ->type_name("X,Y,Z")
            ->expected(1)
            ->take_all();
        app.add_flag("--values", a.values, "print every cell of the asked channels");
    },
    block};

// The frame of a cache file (native, or .f3d / .vdb through the importers); the reader's result (0
// read), its log lines on stderr and "kova fluid: FILE: result R" when it failed.
int readFrame(const std::string& file, TorvaneFrameData& frame, bool headerOnly,
              const std::optional<std::string>& mapping) {
    LogToFile log;
    // The last four characters are compared without regard to case, so 'A.IXT' counts as native.
    // Anything other than .ixt goes to the importers, including a name of four characters or
    // fewer, whose extension is taken as empty.
    std::string ext = file.size() > 4 ? file.substr(file.size() - 4) : "";
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    int32_t r;
    if (ext == ".ixt") {
        // For a native file an empty mapping and a missing one are the same: both pass null.
        r = readIxtaCacheFile(file.c_str(), &frame, true, headerOnly, false,
                              mapping && !mapping->empty() ? mapping->c_str() : nullptr);
    } else {
        // Foreign caches: the default mapping of the file's own channels unless one is given.
        bindCacheImporters();
        TRNUtils::TrnString map(mapping ? mapping->c_str() : "");
        // Here the two differ: no --mapping asks the file for its own channel list, while an empty
        // --mapping is passed on as an empty text. This is why the option is held as an optional
        // and not as a plain string.
        if (!mapping) {
            CacheIO::getCacheChannelList(map, file.c_str());
        }
        r = importFrameByExtension(&frame, file.c_str(), map.c_str(), 0.0, true, headerOnly, false);
    }
    const std::string lines = log.text();
    // The log is shown on failure and dropped on success. The return value of fluidFailure is
    // ignored on purpose of the interface: callers get the reader's own code and compare it with
    // 0.
    if (r != 0) {
        std::fflush(stdout);
        std::fputs(lines.c_str(), stderr);
        fluidFailure(file + ": result " + std::to_string(r));
    }
    return r;
}

// info

struct InfoArgs {
    std::string file;
    bool header = false;
    std::optional<std::string> mapping;
};

// The header values of a frame, its particle systems and its description text.
void printFrameInfo(TorvaneFrameData& f, FILE* out) {
    // INT32_MAX stands for a frame that carries no version, so it is printed as a word and not as
    // a number.
    if (f.fileVersion == INT32_MAX) {
        std::fprintf(out, "version none\n");
    } else {
        std::fprintf(out, "version %d\n", f.fileVersion);
    }
    std::fprintf(out, "frame number %d\n", f.frameNumber);
    std::fprintf(out, "grid %d %d %d\n", f.gridSize[0], f.gridSize[1], f.gridSize[2]);
    std::fprintf(out, "channel mask 0x%08x\n", uint32_t(f.channelMask));
    std::fprintf(out, "flags 0x%08x\n", f.flags);
    std::fprintf(out, "time step %.9g\n", double(f.timeStep));
    std::fprintf(out, "frame time %.9g\n", f.frameTime());
    std::fprintf(out, "transform");
    for (float v : f.gridTransform) {
        std::fprintf(out, " %.9g", double(v));
    }
    std::fprintf(out, "\n");
    std::fprintf(out, "description \"%s\"\n", f.cacheDescription.c_str());
    std::fprintf(out, "particle systems %d\n", f.allParticleSystemCount());
    for (int32_t i = 0; i < f.allParticleSystemCount(); ++i) {
        TorvaneFramePartSys* s = f.particleSystem(i);
        std::fprintf(out, "  system %d \"%s\": count %d, mask 0x%08x\n", i, s->systemName.c_str(),
                     s->count, uint32_t(s->channelMask));
    }
    TRNUtils::TrnString text;
    f.describe(text, "\n", "  ");
    std::fprintf(out, "%s\n", text.c_str());
}

// Unlike the other frame commands it prints the reader's result on stdout even when the read
// fails, after readFrame has already reported the failure on stderr.
int info(const InfoArgs& args) {
    Pool pool;
    auto frame = std::make_unique<TorvaneFrameData>();
    const int32_t r = readFrame(args.file, *frame, args.header, args.mapping);
    std::printf("result %d\n", r);
    if (r != 0) {
        return 1;
    }
    printFrameInfo(*frame, stdout);
    return 0;
}

const kovatool::Command<InfoArgs> kInfo{
    "fluid cache info", "print the header values of a native cache file",
    "Reads FILE (an .ixt cache frame, or .f3d / .vdb through the importers with the file's "
    "default\n"
    "mapping unless --mapping is given; header only with --header) and prints its result, "
    "version,\n"
    "frame number, grid, channel mask, flags, time step, frame time, transform, description,\n"
    "particle systems and description text. A result other than 0 exits 1.\n",
    [](CLI::App& app, InfoArgs& a) {
        app.add_option("FILE", a.file, "the cache frame")->required();
        app.add_flag("--header", a.header, "read the header values only");
        app.add_option("--mapping", a.mapping, "a channel mapping (ID,NAME;...)")
            ->type_name("TEXT");
    },
    info};

// channels

struct ChannelsArgs {
    std::string file;
    std::vector<std::string> channels;
    bool values = false;
    std::vector<std::string> cells;
    std::vector<std::string> samples;
    bool particles = false;
    std::vector<std::string> ids;
    std::optional<std::string> mapping;
};

int channels(const ChannelsArgs& args) {
    // All ids are parsed before the frame is loaded, so a mistyped number is reported without
    // waiting for the read.
    std::vector<int> ids;
    for (const std::string& c : args.channels) {
        ids.push_back(int(integer(c, "--channel", 0, 31)));
    }
    std::vector<long long> wanted;
    for (const std::string& id : args.ids) {
        wanted.push_back(integer(id, "--id", INT64_MIN, INT64_MAX));
    }
    Pool pool;
    auto frame = std::make_unique<TorvaneFrameData>();
    if (readFrame(args.file, *frame, false, args.mapping) != 0) {
        return 1;
    }
    TorvaneFrameData& f = *frame;
    if (ids.empty()) {
        // Without --channel the list is built from what the frame declares. Channels 0 and 18 are
        // left out of this default but can still be asked for by number.
        for (int id = 1; id < 32; ++id) {
            if (id != 18 && f.hasChannel(id)) {
                ids.push_back(id);
            }
        }
    }
    // Opened after readFrame has returned, because that function has a capture of its own and the
    // two must not overlap.
    LogToFile log;
    printChannels(f, ids, args.values, args.cells, args.samples);
    for (int32_t i = 0; i < f.allParticleSystemCount(); ++i) {
        TorvaneFramePartSys* s = f.particleSystem(i);
        if (args.particles) {
            for (int c = 0; c < 32; ++c) {
                // A particle channel counts as having data when either its compressed or its
                // decompressed form is non-empty. The test comes before channelData, so empty
                // channels are not requested at all.
                if (!s->channels[c].compressed.count && !s->channels[c].decompressed.count) {
                    continue;
                }
                const auto* data = static_cast<const uint8_t*>(s->channelData(c, false));
                const int k = particleStorageWords(c);
                std::printf("system %d channel %d: count %d, components %d\n", i, c, s->count,
                            c == 10 ? 1 : k);
                if (args.values && data) {
                    std::printf("values");
                    for (int64_t p = 0; p < s->count; ++p) {
                        // Channel 10 holds one 64-bit integer per particle, so it is stepped by 8
                        // bytes and printed whole; going through a float would lose digits. This
                        // is also why its component count is printed as 1 above.
                        if (c == 10) {
                            int64_t id;
                            std::memcpy(&id, data + p * 8, 8);
                            std::printf(" %lld", (long long)id);
                            continue;
                        }
                        for (int j = 0; j < k; ++j) {
                            float v;
                            // The other channels hold k floats per particle, stored together. With
                            // k = 3, component 1 of particle 2 is at (2 * 3 + 1) * 4 = byte 28.
                            // memcpy reads it without assuming anything about the alignment of the
                            // byte pointer.
                            std::memcpy(&v, data + (p * k + j) * 4, 4);
                            std::printf(" %.9g", double(v));
                        }
                    }
                    std::printf("\n");
                }
            }
        }
        // Lookups run for every system and do not depend on --particles, so one asked id gives one
        // line per system.
        for (long long id : wanted) {
            std::printf("system %d id %lld: index %d\n", i, id, s->findParticleById(id));
        }
    }
    const std::string lines = log.text();
    if (!lines.empty()) {
        std::fflush(stdout);
        std::fputs(lines.c_str(), stderr);
    }
    return 0;
}

const kovatool::Command<ChannelsArgs> kChannels{
    "fluid cache channels", "show the channels and particles of a native cache file",
    "Reads FILE and prints, per grid channel (all declared ones by default), its presence and\n"
    "range (with --values its cells), per --cell and --sample the channels' values; with\n"
    "--particles each particle channel with data, and per --id the particle's index.\n",
    [](CLI::App& app, ChannelsArgs& a) {
        app.add_option("FILE", a.file, "the cache frame")->required();
        app.add_option("--channel", a.channels, "a grid channel")
            ->type_name("ID")
            ->expected(1)
            ->take_all();
        app.add_flag("--values", a.values, "print the values");
        app.add_option("--cell", a.cells, "a cell to read")
            ->type_name("X,Y,Z")
            ->expected(1)
            ->take_all();
        app.add_option("--sample", a.samples, "a grid point to sample")
            ->type_name("X,Y,Z")
            ->expected(1)
            ->take_all();
        app.add_flag("--particles", a.particles, "list the particle channels");
        app.add_option("--id", a.ids, "a particle ID to look up")
            ->type_name("N")
            ->expected(1)
            ->take_all();
        app.add_option("--mapping", a.mapping, "a channel mapping (ID,NAME;...)")
            ->type_name("TEXT");
    },
    channels};

// One slice of the channels (three with rgb) across the axis as a PNG, the value range the
// given one or the channel's own; "slice W x H, range LO HI" on stdout.
int writeSlice(TorvaneFrameData& f, const std::string& name, const std::vector<int>& ids, int axis,
               const std::string& index, bool haveRange, double lo, double hi, bool rgb,
               const std::string& output) {
    // u and v are the grid axes along the image's width and height: y and z for axis 0, x and z
    // for axis 1, x and y for axis 2. axis must be 0, 1 or 2, since it also indexes gridSize and
    // the cell coordinate.
    const int u = axis == 0 ? 1 : 0;
    const int v = axis == 2 ? 1 : 2;
    const int32_t* n = f.gridSize;
    const int w = n[u];
    const int h = n[v];
    if (w <= 0 || h <= 0 || n[axis] <= 0) {
        return fluidFailure(name + ": the grid is empty");
    }
    // The default is the middle cell rounded down from n / 2, so 5 cells give 2 and 4 cells also
    // give 2. The index is parsed here because its upper limit is known only once the frame is
    // loaded.
    const long long k = index.empty() ? n[axis] / 2 : integer(index, "--index", 0, n[axis] - 1);
    // All channels are fetched and checked before any pixel work, so a missing one fails without
    // writing a file. The pointers remain the frame's property.
    std::vector<const ChannelData*> data;
    for (int id : ids) {
        ChannelSlot* s = f.getChannel(id);
        if (!s->present || !s->data) {
            return fluidFailure(name + ": channel " + std::to_string(id) + " is absent");
        }
        data.push_back(s->data);
    }
    // With rgb the range is fixed at 0 to 1 so that the three channels share one scale. Otherwise
    // the channel's own range is used, and if it has none, lo and hi keep the values passed in,
    // which are 0 and 0 from the callers that give no range.
    if (!haveRange) {
        float a = 0, b = 0;
        if (rgb) {
            lo = 0;
            hi = 1;
        } else if (f.channelDisplayInfo(ids[0], a, b)) {
            lo = a;
            hi = b;
        }
    }
    const int channels = rgb ? 3 : 1;
    std::vector<uint8_t> pixels(size_t(w) * size_t(h) * size_t(channels), 0);
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            int32_t c[3];
            c[axis] = int32_t(k);
            c[u] = col;
            c[v] = h - 1 - row; // the first row is the highest coordinate: up is up
            // Cells are stored with x running fastest, then y, then z. In a 4 x 3 x 2 grid the
            // cell (1, 2, 1) is at (1 * 3 + 2) * 4 + 1 = 21. The widening to 64 bits comes first
            // so that large grids do not overflow.
            const int64_t cell = (int64_t(c[2]) * n[1] + c[1]) * n[0] + c[0];
            for (int j = 0; j < channels; ++j) {
                const double value = data[size_t(j)]->valueAt(cell);
                // Maps lo to 0 and hi to 1. With a range of 2 to 6 the value 3 gives 0.25 and the
                // pixel 64, from 63.75 rounded. An empty or reversed range gives 0, which avoids
                // the division and makes the slice black.
                double t = hi > lo ? (value - lo) / (hi - lo) : 0.0;
                // clamp lets a NaN through, and lround has no defined result for it, so NaN is
                // turned into black first.
                t = std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0);
                pixels[(size_t(row) * size_t(w) + size_t(col)) * size_t(channels) + size_t(j)] =
                    uint8_t(std::lround(255.0 * t));
            }
        }
    }
    const std::string problem = writePngBytes(output.c_str(), w, h, channels, pixels.data());
    if (!problem.empty()) {
        return fluidFailure(output + ": " + problem);
    }
    std::printf("slice %dx%d, range %.9g %.9g\n", w, h, lo, hi);
    return 0;
}

// slice

struct SliceArgs {
    std::string file;
    std::vector<std::string> channels;
    std::string axis = "z";
    std::string index;
    std::string range;
    bool rgb = false;
    std::string output;
    std::optional<std::string> mapping;
};

int slice(const SliceArgs& args) {
    std::vector<int> ids;
    for (const std::string& c : args.channels) {
        ids.push_back(int(integer(c, "--channel", 0, 31)));
    }
    // writeSlice reads one entry of ids, or three with rgb, without checking the count, so it is
    // settled here.
    if (ids.empty() || (args.rgb && ids.size() != 3) || (!args.rgb && ids.size() != 1)) {
        usageError("slice expects one --channel, or three with --rgb");
    }
    if (args.axis != "x" && args.axis != "y" && args.axis != "z") {
        usageError("--axis '" + args.axis + "' must be x, y or z");
    }
    // A flag of its own is needed because '0,0' is a range that can be typed and differs from
    // giving none.
    bool haveRange = false;
    double lo = 0, hi = 0;
    if (!args.range.empty()) {
        const size_t comma = args.range.find(',');
        if (comma == std::string::npos || !readNumber(args.range.substr(0, comma), lo) ||
            !readNumber(args.range.substr(comma + 1), hi)) {
            usageError("--range '" + args.range + "' must be MIN,MAX");
        }
        haveRange = true;
    }
    Pool pool;
    auto frame = std::make_unique<TorvaneFrameData>();
    if (readFrame(args.file, *frame, false, args.mapping) != 0) {
        return 1;
    }
    // Taking 'x' from the letter gives axis 0, 1 or 2. This holds because the text was limited to
    // x, y or z above.
    return writeSlice(*frame, args.file, ids, args.axis[0] - 'x', args.index, haveRange, lo, hi,
                      args.rgb, args.output);
}

const kovatool::Command<SliceArgs> kSlice{
    "fluid cache slice", "write a slice of a grid channel as a PNG",
    "Reads FILE and writes one slice of the channel across the axis (z: nx x ny, y: nx x nz,\n"
    "x: ny x nz; the middle cell by default) as an 8-bit grey PNG, the value range (the\n"
    "channel's own by default) mapped to black .. white, up at the top. With --rgb and the\n"
    "three colour channels, an RGB PNG.\n",
    [](CLI::App& app, SliceArgs& a) {
        app.add_option("FILE", a.file, "the cache frame")->required();
        // take_all lets the option be repeated, and the order of use is kept, so with --rgb the
        // first channel becomes red, the second green and the third blue.
        app.add_option("--channel", a.channels, "the channel (three with --rgb)")
            ->type_name("ID")
            ->expected(1)
            ->take_all()
            ->required();
        app.add_option("--axis", a.axis, "x, y or z (default z)")->type_name("A");
        app.add_option("--index", a.index, "the cell along the axis")->type_name("K");
        app.add_option("--range", a.range, "the values shown black and white")
            ->type_name("MIN,MAX");
        app.add_flag("--rgb", a.rgb, "three channels as red, green and blue");
        app.add_option("--mapping", a.mapping, "a channel mapping (ID,NAME;...)")
            ->type_name("TEXT");
        app.add_option("-o", a.output, "the PNG to write")->type_name("OUT.png")->required();
    },
    slice};

// blend

struct BlendArgs {
    std::string first;
    std::string last;
    std::string fraction;
    std::string method = "0";
    std::string particles = "0";
    std::string slice;
    std::string output;
    std::optional<std::string> mapping;
};

// Loads both frames, blends them into a third, and prints the code, the message and the blended
// frame's info. Codes other than 2 carry on to the output and can still return 0, so a fallback
// shows in the code and not in the exit status.
int blend(const BlendArgs& args) {
    double a = 0;
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!readNumber(args.fraction, a) || !(a >= 0.0 && a <= 1.0)) {
        usageError("--fraction '" + args.fraction + "' must be a number from 0 to 1");
    }
    const int method = int(integer(args.method, "--method", 0, 255));
    const int particles = int(integer(args.particles, "--particles", 0, 255));
    std::vector<int> ids;
    if (!args.slice.empty()) {
        ids.push_back(int(integer(args.slice, "--slice", 0, 31)));
        if (args.output.empty()) {
            usageError("--slice needs -o OUT.png");
        }
    }
    Pool pool;
    auto first = std::make_unique<TorvaneFrameData>();
    auto last = std::make_unique<TorvaneFrameData>();
    // The second frame is not read when the first fails. One mapping serves both files.
    if (readFrame(args.first, *first, false, args.mapping) != 0 ||
        readFrame(args.last, *last, false, args.mapping) != 0) {
        return 1;
    }
    // A raw pointer because its end depends on the result: it is deleted directly when the blend
    // is refused and released through FrameDataArray otherwise. Each return from here on has to do
    // one of the two.
    auto* blended = new TorvaneFrameData;
    FrameLoadResult r;
    float* buffers[32] = {};
    {
        LogToFile log;
        // The two methods travel in one integer, the particle method in the bits above the low
        // eight. Grid method 2 with particle method 1 gives 256 + 2 = 258. The 0 to 255 limit on
        // --method keeps it from spilling into the particle part.
        blendFrames(r, first.get(), last.get(), blended, float(a), (particles << 8) | method, true,
                    buffers, 0.0f);
        // The blend's own lines (fallbacks, refusals), without the frame list's bookkeeping.
        std::istringstream lines(log.text());
        std::string line;
        std::fflush(stdout);
        while (std::getline(lines, line)) {
            // rfind from position 0 matches only at the start of the line, so this drops the lines
            // beginning with that prefix and keeps any that mention it later on.
            if (line.rfind("TorvaneFrameData refCount", 0) != 0) {
                std::fprintf(stderr, "%s\n", line.c_str());
            }
        }
    }
    // The blend receives this array to fill, and the buffers are freed here whatever its result.
    // Entries it did not set are still null from the initialiser.
    for (float*& b : buffers) {
        KUtils::vfree(b);
    }
    std::string message = r.message.c_str();
    // Line breaks become a visible backslash and n so that the code and message stay on one output
    // line. The replacement contains no line break itself, so searching on from the same position
    // moves forward.
    for (size_t at = message.find('\n'); at != std::string::npos; at = message.find('\n', at)) {
        message.replace(at, 1, "\\n");
    }
    std::printf("code %d \"%s\"\n", r.code, message.c_str());
    if (r.code == 2) {
        delete blended; // left out of the frame list
        return fluidFailure(args.first + " + " + args.last + ": the frames cannot be blended");
    }
    printFrameInfo(*blended, stdout);
    int result = 0;
    // With --slice the output path receives the PNG and no info text. Failures on either branch
    // are kept in result and not returned at once, so that the release below still runs.
    if (!ids.empty()) {
        result = writeSlice(*blended, "blend", ids, 2, "", false, 0, 0, false, args.output);
    } else if (!args.output.empty()) {
        FILE* out = std::fopen(args.output.c_str(), "w");
        if (!out) {
            result = fluidFailure(args.output + ": cannot write");
        } else {
            printFrameInfo(*blended, out);
            std::fclose(out);
        }
    }
    // Catches the lines logged while the frame is released; they are not shown. The earlier
    // capture ended with its block, so the two do not overlap.
    LogToFile quiet;
    FrameDataArray::release(blended);
    return result;
}

const kovatool::Command<BlendArgs> kBlend{
    "fluid cache blend", "blend two cache frames at a fraction",
    "Reads A and B and blends them at --fraction F (0: A, 1: B) with grid method M (0 linear,\n"
    "1 velocity matching, 2 precise tracing, 3 none) and particle method P (0 by ID, 1 by\n"
    "selection, other none): prints 'code K \"MESSAGE\"' (6 blended, 5 fell back to linear, 3 or\n"
    "4 particle systems not blended, 2 refused: exits 1), then the blended frame's info lines.\n"
    "With --slice ID -o OUT.png the middle z slice of the blended channel; -o alone writes the\n"
    "info lines to the file too. The blending's log lines go to stderr.\n",
    [](CLI::App& app, BlendArgs& a) {
        app.add_option("A", a.first, "the first frame")->required();
        app.add_option("B", a.last, "the last frame")->required();
        app.add_option("--fraction", a.fraction, "the way from A to B")->type_name("F")->required();
        app.add_option("--method", a.method, "the grid method (default 0)")->type_name("M");
        app.add_option("--particles", a.particles, "the particle method (default 0)")
            ->type_name("P");
        app.add_option("--slice", a.slice, "a channel of the blend to write as a PNG")
            ->type_name("ID");
        app.add_option("--mapping", a.mapping, "a channel mapping (ID,NAME;...)")
            ->type_name("TEXT");
        app.add_option("-o", a.output, "the PNG (with --slice) or info file to write")
            ->type_name("OUT");
    },
    blend};

// particles-to-grid

struct ParticlesToGridArgs {
    std::string file;
    std::string system = "Liquid";
    std::string channel = "1";
    std::string output;
    std::optional<std::string> mapping;
};

// Replaces one grid channel of the loaded frame with values computed from a particle system's
// positions, prints statistics over the cells and writes a slice through the first particle.
int particlesToGrid(const ParticlesToGridArgs& args) {
    const int channel = int(integer(args.channel, "--channel", 1, 31));
    Pool pool;
    auto frame = std::make_unique<TorvaneFrameData>();
    if (readFrame(args.file, *frame, false, args.mapping) != 0) {
        return 1;
    }
    TorvaneFrameData& f = *frame;
    TorvaneFramePartSys* system = f.particleSystemByName(args.system.c_str());
    if (!system) {
        return fluidFailure(args.file + ": no particle system \"" + args.system + "\"");
    }
    // The first factor is widened so that the product is computed in 64 bits.
    const int64_t cells = int64_t(f.gridSize[0]) * f.gridSize[1] * f.gridSize[2];
    ChannelSlot& target = f.fileSlots[channel];
    // The cell count is tested first, so allocate is not called for an empty grid. A passing test
    // also means the loop and v[0] below have at least one cell.
    if (cells <= 0 || !target.allocate(f.gridSize)) {
        return fluidFailure(args.file + ": no grid to rebuild into");
    }
    std::memset(target.data->values.data, 0, size_t(cells) * sizeof(float));
    // The slot is tied to the new storage before the rebuild. The rebuild gets the frame and a
    // channel number and not the storage itself, while the statistics below read the outcome
    // through target.
    f.slots[channel].share(target);
    LiquidRebuild r;
    {
        LogToFile log;
        r = rebuildChannelsFromParticles(f, *system, channel, nullptr, -1);
        const std::string lines = log.text();
        std::fflush(stdout);
        std::fputs(lines.c_str(), stderr);
    }
    if (r == LiquidRebuild::NoPositions) {
        return fluidFailure(args.file + ": system \"" + args.system + "\" has no positions");
    }
    // Results other than Done and NoPositions are reported together as out of memory.
    if (r != LiquidRebuild::Done) {
        return fluidFailure(args.file + ": out of memory");
    }
    const float* v = target.data->values.data;
    int64_t filled = 0;
    // lo and hi start from the first cell and not from 0, so a grid whose values are all above 0
    // reports its true minimum.
    float lo = cells > 0 ? v[0] : 0.0f;
    float hi = lo;
    for (int64_t i = 0; i < cells; ++i) {
        filled += v[i] > 0.0f ? 1 : 0;
        lo = std::min(lo, v[i]);
        hi = std::max(hi, v[i]);
    }
    std::printf("cells %lld, filled %lld, range %.9g %.9g\n", (long long)cells, (long long)filled,
                double(lo), double(hi));
    // The middle of the particles' extent along z, where the liquid is.
    const float* p = static_cast<const float*>(system->channelData(0, false));
    std::string index;
    if (p && system->count > 0) {
        const double z = std::floor(double(p[2]) + 0.5);
        if (z >= 0 && z < f.gridSize[2]) {
            index = std::to_string(int(z));
        }
    }
    // The range is fixed at 0 to 1 and not taken from the channel, so slices of different frames
    // can be compared by brightness. Values above 1 show as white.
    return writeSlice(f, args.file, {channel}, 2, index, true, 0.0, 1.0, false, args.output);
}

const kovatool::Command<ParticlesToGridArgs> kParticlesToGrid{
    "fluid cache particles-to-grid", "rebuild a liquid channel from a particle system",
    "Reads FILE and rebuilds grid channel C (default 1, liquid) of the frame's size from the\n"
    "positions of particle system NAME (default \"Liquid\", grid-index units): prints 'cells N,\n"
    "filled M, range MIN MAX' (filled: cells above 0) and writes the z slice through the first\n"
    "particle (the middle without one) as a PNG, 0 black and 1 white.\n",
    [](CLI::App& app, ParticlesToGridArgs& a) {
        app.add_option("FILE", a.file, "the cache frame")->required();
        app.add_option("--system", a.system, "the particle system (default Liquid)")
            ->type_name("NAME");
        app.add_option("--channel", a.channel, "the grid channel written (default 1)")
            ->type_name("C");
        app.add_option("--mapping", a.mapping, "a channel mapping (ID,NAME;...)")
            ->type_name("TEXT");
        app.add_option("-o", a.output, "the PNG to write")->type_name("OUT.png")->required();
    },
    particlesToGrid};

} // namespace
} // namespace kovatool
