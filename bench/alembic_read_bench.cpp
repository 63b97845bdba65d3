// Reading an Ogawa archive: open + walk + every array sample of a 50 MB archive written by
// the OgawaWriter, beside the floor of a pread loop over the same byte ranges in this program;
// and opening (the index only) an archive of 10,000 objects.
#include "platform/alembic/alembic.h"
#include "platform/alembic/ogawa/ogawa_reader.h"
#include "platform/alembic/walk.h"
#include "platform/alembic/writer/ogawa_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace Alembic::AbcTesting;

// Archives are written to temporary files once and then read back in three ways. bigArchive()
// feeds both openWalkRead, which goes through the Alembic interface, and preadFloor, which finds
// the byte ranges beforehand and times the bare reads; manyObjects() feeds the test of opening
// alone. Each path is made on first use, outside the timed loops, and kept for the program's life.
// Names carry the process id, so that runs at the same time do not collide and Cleanup can work
// out the same names again at exit.
std::string tempPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/" + name + "." + std::to_string(::getpid());
}

// 100 meshes of 16 samples of 2730 points (about 32 KB each): about 52 MB of samples.
const std::string& bigArchive() {
    static const std::string path = [] {
        ArchiveBuilder b;
        // The sampling has 24 samples per second from time 0; the id it returns ties each mesh's
        // 16 samples to it.
        uint32_t ts = b.addTimeSampling(TimeSampling(1.0 / 24, 0.0));
        for (int m = 0; m < 100; ++m) {
            std::vector<MeshSampleSpec> samples;
            for (int s = 0; s < 16; ++s) {
                MeshSampleSpec spec;
                for (int p = 0; p < 2730; ++p) {
                    // Sample and mesh numbers go into y and z, so no two position arrays hold the
                    // same bytes.
                    spec.positions.emplace_back(static_cast<float>(p), static_cast<float>(s),
                                                static_cast<float>(m));
                }
                spec.faceCounts = {3};
                spec.faceIndices = {0, 1, 2};
                samples.push_back(std::move(spec));
            }
            b.top().addPolyMesh("mesh" + std::to_string(m), samples, ts);
        }
        std::string p = tempPath("alembic_read_bench_big.abc");
        Alembic::Ogawa::writeOgawaFile(b, p);
        return p;
    }();
    return path;
}

const std::string& manyObjects() {
    static const std::string path = [] {
        ArchiveBuilder b;
        // 100 groups and 100 x 99 children make the 10,000 objects.
        for (int g = 0; g < 100; ++g) {
            // Appended, not concatenated: GCC 12 at -O3 warns falsely (-Wrestrict) on "x" + s.
            std::string groupName = "group";
            groupName += std::to_string(g);
            auto& group = b.top().addXform(groupName, {translate(g, 0, 0)});
            for (int i = 0; i < 99; ++i) {
                std::string childName = "o";
                childName += std::to_string(i);
                group.addChild(childName).properties().scalar<Int32TPTraits>("v", {i});
            }
        }
        std::string p = tempPath("alembic_read_bench_many.abc");
        Alembic::Ogawa::writeOgawaFile(b, p);
        return p;
    }();
    return path;
}

void openWalkRead(benchmark::State& state) {
    const std::string& path = bigArchive();
    size_t bytes = 0;
    for (auto _ : state) {
        // The factory and the archive live inside the loop, so opening and closing are timed with
        // the reading.
        Alembic::AbcCoreFactory::IFactory factory;
        IArchive a = factory.getArchive(path);
        // The count restarts in each iteration and ends as the size of one pass, which is then
        // multiplied by the number of iterations.
        bytes = 0;
        forEachObject(a.getTop(), [&](const IObject& o) {
            forEachProperty(o.getProperties(), [&](const std::string&, const PropertyHeader& h,
                                                   const ICompoundProperty& parent) {
                // Scalar and compound properties stop here; only array samples are loaded and
                // counted.
                if (!h.isArray()) {
                    return;
                }
                IArrayProperty p(parent, h.getName());
                for (index_t i = 0; i < static_cast<index_t>(p.getNumSamples()); ++i) {
                    ArraySamplePtr s;
                    p.get(s, ISampleSelector(i));
                    // size() counts elements and getNumBytes() gives the bytes of one: 2730 points
                    // x 12 bytes = 32,760 for a position sample.
                    bytes += s->size() * h.getDataType().getNumBytes();
                }
            });
        });
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(openWalkRead)->Unit(benchmark::kMillisecond);

// The same sample datums read with one pread each: what any reader must at least spend.
void preadFloor(benchmark::State& state) {
    const std::string& path = bigArchive();
    // The index serves to find the ranges and is built before the loop, so its cost is not in the
    // floor.
    auto index =
        Alembic::Ogawa::indexOgawa(std::make_shared<Alembic::Ogawa::FileByteSource>(path), path);
    auto source = std::make_shared<Alembic::Ogawa::FileByteSource>(path);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    // The lambda calls itself for nested compounds, so it needs a named std::function that it can
    // capture by reference.
    std::function<void(const Alembic::AbcCoreAbstract::PropertyNode&)> collect =
        [&](const Alembic::AbcCoreAbstract::PropertyNode& n) {
            for (const auto& c : n.children) {
                if (c->header.isCompound()) {
                    collect(*c);
                } else if (c->header.isArray()) {
                    for (index_t i = 0; i < static_cast<index_t>(c->numSamples); ++i) {
                        // The loop runs over sample numbers, not stored entries, so an entry used
                        // by several samples is listed, and read, once for each of them.
                        uint64_t at = c->stored[c->storedIndex(i)].data;
                        // A sample without a datum has no bytes in the file to read.
                        if (at != Alembic::AbcCoreAbstract::kNoDatum) {
                            // An Ogawa datum is preceded by its 8-byte length, so the range
                            // starting there is the size plus 8.
                            ranges.emplace_back(
                                at, Alembic::AbcCoreAbstract::readDatumSize(*source, at) + 8);
                        }
                    }
                }
            }
        };
    // Looking at the top object's direct children is enough here, because bigArchive() puts its
    // meshes right under it. Deeper objects would need a walk.
    for (const auto& o : index->top->children) {
        collect(*o->properties);
    }
    int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> buffer;
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const auto& [at, size] : ranges) {
            // Shrinking a vector keeps its capacity, so allocation stops once the largest range
            // has been met.
            buffer.resize(size);
            bytes += static_cast<size_t>(::pread(fd, buffer.data(), size, static_cast<off_t>(at)));
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(preadFloor)->Unit(benchmark::kMillisecond);

void openTenThousandObjects(benchmark::State& state) {
    const std::string& path = manyObjects();
    for (auto _ : state) {
        // The reader is destroyed at the end of each iteration, so closing is timed too.
        auto reader = Alembic::Ogawa::openOgawa(path);
        benchmark::DoNotOptimize(reader);
    }
}
BENCHMARK(openTenThousandObjects)->Unit(benchmark::kMillisecond);

// The written archives go when the program ends.
struct Cleanup {
    // Runs as the program exits. An archive that was not written, as when a filter left its
    // benchmark out, makes remove() return an error, which is ignored.
    ~Cleanup() {
        std::remove(tempPath("alembic_read_bench_big.abc").c_str());
        std::remove(tempPath("alembic_read_bench_many.abc").c_str());
    }
} cleanup;

} // namespace
