// The OSL module's services: NodeAttributeCache::getFloat hits from 1 and 8 threads beside a
// std::shared_mutex over a std::unordered_map<std::string, ...> doing the same lookups (goal: at
// most 1x its time at 8 threads), and md5Digest of 64 MiB beside OpenSSL's MD5 (goal: at most
// 1.5x).
#include "core/md5.h"
#include "shader/osl/engine/node_attribute_cache.h"

#include <benchmark/benchmark.h>
#if KOVA_BENCH_OPENSSL
#include <openssl/evp.h>
#endif

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using KUtils::AttributeKey;
using KUtils::AttributeValue;

constexpr int kNames = 64;

// One object plays both roles the cache needs: it resolves names to keys and reads the value of a
// key. Name i gets the id i + 1 and reads as that number, so names[5] gives 6, the same value
// LockedMap stores for it.
class Scene final : public KUtils::AttributeRegistry, public KovaOSL::NodeAttributeReader {
public:
    Scene() {
        for (int i = 0; i < kNames; ++i) {
            names.push_back(OIIO::ustring("user:attribute_" + std::to_string(i)));
            keys.push_back(new AttributeKey(i + 1));
        }
    }
    ~Scene() {
        for (AttributeKey* k : keys)
            k->release();
    }
    AttributeKey* resolve(const KUtils::CharString& name) override {
        for (int i = 0; i < kNames; ++i)
            if (names[size_t(i)] == OIIO::ustring(name.c_str())) {
                // The caller gets a reference of its own, beside the one the scene keeps until its
                // destructor releases it.
                keys[size_t(i)]->addRef();
                return keys[size_t(i)];
            }
        return nullptr;
    }
    // The node pointer is not looked at here or in readAttribute, which is why the benchmark can
    // pass null for it.
    KUtils::AttributeRegistry* registry(const void*) override { return this; }
    int readAttribute(AttributeValue& v, const void*, AttributeKey* key) override {
        v.kind = AttributeValue::kFloat;
        v.f[0] = float(key->id());
        return 1;
    }
    std::vector<OIIO::ustring> names;
    std::vector<AttributeKey*> keys;
};

Scene& scene() {
    static Scene s;
    return s;
}

KovaOSL::NodeAttributeCache& cache() {
    // Calling scene() here completes the scene before the cache, so at exit the cache is destroyed
    // first, while the scene it was given still exists.
    static KovaOSL::NodeAttributeCache c(scene());
    return c;
}

struct LockedMap {
    std::shared_mutex mutex;
    std::unordered_map<std::string, float> map;
    LockedMap() {
        for (int i = 0; i < kNames; ++i)
            map[scene().names[size_t(i)].string()] = float(i + 1);
    }
};

LockedMap& lockedMap() {
    static LockedMap m;
    return m;
}

void BM_CacheGetFloat(benchmark::State& state) {
    KovaOSL::NodeAttributeCache& c = cache();
    const std::vector<OIIO::ustring>& names = scene().names;
    float sum = 0;
    // Starting at the thread's index keeps the threads from all beginning on the same name; the
    // remainder then walks the 64 names in turn.
    int i = state.thread_index();
    for (auto _ : state) {
        float f = 0;
        c.getFloat(f, nullptr, names[size_t(i++ % kNames)]);
        sum += f;
    }
    benchmark::DoNotOptimize(sum);
}

void BM_SharedMutexMap(benchmark::State& state) {
    LockedMap& m = lockedMap();
    const std::vector<OIIO::ustring>& names = scene().names;
    float sum = 0;
    int i = state.thread_index();
    for (auto _ : state) {
        // The shared lock lasts to the end of the pass, covering both the search and the read of
        // it->second. The iterator needs no check against end(), since LockedMap holds every name
        // asked for.
        std::shared_lock<std::shared_mutex> lock(m.mutex);
        auto it = m.map.find(names[size_t(i++ % kNames)].string());
        sum += it->second;
    }
    benchmark::DoNotOptimize(sum);
}

BENCHMARK(BM_CacheGetFloat)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SharedMutexMap)->Threads(1)->Threads(8)->UseRealTime();

const std::vector<unsigned char>& bigBuffer() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(size_t(64) << 20);
        uint32_t x = 12345;
        for (auto& c : b) {
            x = x * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of a generator modulo 2^32 repeat after
            // very short cycles; the lowest bit merely alternates.
            c = static_cast<unsigned char>(x >> 24);
        }
        return b;
    }();
    return bytes;
}

void BM_Md5Digest(benchmark::State& state) {
    const auto& b = bigBuffer();
    uint8_t digest[16];
    for (auto _ : state) {
        // The length parameter has 32 bits; 64 MiB is 67,108,864 bytes and fits.
        KUtils::md5Digest(b.data(), uint32_t(b.size()), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(b.size()) * int64_t(state.iterations()));
}

#if KOVA_BENCH_OPENSSL
void BM_OpenSslMd5(benchmark::State& state) {
    const auto& b = bigBuffer();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    for (auto _ : state) {
        // The one-shot call sets up, feeds and finishes a digest on each pass, matching the single
        // md5Digest call; n receives the digest length, 16 for MD5.
        EVP_Digest(b.data(), b.size(), digest, &n, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(b.size()) * int64_t(state.iterations()));
}
BENCHMARK(BM_OpenSslMd5)->Unit(benchmark::kMillisecond);
#else
// md5sum of the same bytes in a file (the file's reading included).
void BM_Md5sum(benchmark::State& state) {
    const auto& b = bigBuffer();
    char path[] = "/tmp/kova_md5_bench_XXXXXX";
    const int fd = ::mkstemp(path);
    // A short write counts as a failure too, since md5sum would then hash fewer bytes than the
    // throughput below is computed from.
    if (fd < 0 || ::write(fd, b.data(), b.size()) != ssize_t(b.size())) {
        state.SkipWithError("no temporary file");
        return;
    }
    ::close(fd);
    const std::string command = std::string("md5sum ") + path;
    for (auto _ : state) {
        // Each pass starts a shell and a new md5sum process, so their start-up is part of the
        // elapsed time; fgets waits for the printed digest and pclose for the exit.
        FILE* p = ::popen(command.c_str(), "r");
        char line[128] = {};
        if (!p || !std::fgets(line, sizeof line, p))
            state.SkipWithError("md5sum failed");
        if (p)
            ::pclose(p);
    }
    ::unlink(path);
    state.SetBytesProcessed(int64_t(b.size()) * int64_t(state.iterations()));
}
BENCHMARK(BM_Md5sum)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_Md5Digest)->Unit(benchmark::kMillisecond);

} // namespace
