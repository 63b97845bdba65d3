// kova memory-report: runs a small workload through the core library and prints what the
// renderer core's allocator saw.
#include "core/char_string_data.h"
#include "core/exception_msg.h"
#include "core/memory.h"
#include "platform/kova/valloc_testing.h"
#include "tools/kova/command.h"

#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Takes the figures before it prints, so the printing cannot change what it shows.
void printFigures(const char* title) {
    auto f = KUtils::vallocTesting::figures();
    std::printf("%s\n  live blocks: %" PRId64 "\n  live bytes: %" PRId64 "\n  allocations: %" PRId64
                "\n  refused: %" PRId64 "\n",
                title, f.liveBlocks, f.liveBytes, f.totalAllocations, f.failedAllocations);
}

struct Args {};

int run(const Args&) {
    printFigures("before the workload:");

    // Allocated outside any tag scope: 100 arrays of 64 ints, 25,600 bytes with 4-byte ints,
    // besides the vector's own storage.
    std::vector<std::unique_ptr<int[]>> untagged;
    for (int i = 0; i < 100; ++i) {
        untagged.emplace_back(new int[64]);
    }
    void* aligned[16];
    {
        // The tag holds for the enclosing block only, so the text records below do not fall under
        // tag 1. The 16 blocks ask for 65,536 bytes together.
        KUtils::AllocTagScope textures(1);
        for (void*& p : aligned) {
            p = KUtils::alignedAlloc(4096);
        }
    }
    KUtils::CharStringData* texts[8];
    {
        KUtils::AllocTagScope builders(2);
        for (auto*& t : texts) {
            // Raw pointers, like the aligned blocks: each must be released by hand at the end, or
            // it would still count in the last figures.
            t = KUtils::CharStringData::create(256);
            std::strcpy(t->text, "text record");
        }
    }
    bool refused = false;
    // Sets the limit at 1 TiB, so the 2 TiB request below is over it and is refused without asking
    // the machine for that much.
    KUtils::vallocTesting::failAbove(size_t(1) << 40);
    try {
        // A direct call, so the compiler cannot elide the request.
        void* volatile huge = ::operator new[](size_t(1) << 41);
        ::operator delete[](huge);
    } catch (const KUtils::ExceptionMsg& e) {
        // Compares the 27 characters of the fixed start only, so the detail after it may vary. If
        // the request were granted, the block would be freed and the report would say "no".
        refused = std::strncmp(e.getMessage(), "Memory allocation failure; ", 27) == 0;
    }
    KUtils::vallocTesting::reset();
    printFigures("during the workload (100 arrays, 16 aligned blocks under tag 1, 8 text records "
                 "under tag 2, one 2 TiB request refused):");
    std::printf("  refused request reported: %s\n", refused ? "yes" : "no");

    KUtils::vallocTesting::TagFigures tags[KUtils::vallocTesting::kTagSlots];
    // n is the number of slots filled, and the loop below reads no further.
    int n = KUtils::vallocTesting::tagFigures(tags, KUtils::vallocTesting::kTagSlots);
    std::printf("per tag (cumulative):\n");
    for (int i = 0; i < n; ++i) {
        // This tag value marks the slot that gathers the allocations of tags without a slot of
        // their own.
        if (tags[i].tag == UINT64_MAX) {
            std::printf("  other tags: %" PRId64 " allocations, %" PRId64 " bytes\n",
                        tags[i].allocations, tags[i].bytes);
        } else {
            std::printf("  tag %" PRIu64 ": %" PRId64 " allocations, %" PRId64 " bytes\n",
                        tags[i].tag, tags[i].allocations, tags[i].bytes);
        }
    }

    // Each kind of block goes back by the call that matches its allocation: alignedFree, destroy,
    // and delete[] through unique_ptr.
    for (void* p : aligned) {
        KUtils::alignedFree(p);
    }
    for (auto* t : texts) {
        t->destroy();
    }
    untagged.clear();
    // clear() frees the arrays but keeps the vector's own storage; this asks for that back too, so
    // that it does not show as live below.
    untagged.shrink_to_fit();
    printFigures("after releasing the workload:");
    return 0;
}

// The null stands for the define function: the command takes no arguments.
const kovatool::Command<Args> kCommand{
    "memory-report", "show the renderer core allocator's figures after a small workload",
    "Runs a small workload through the core library (plain, aligned and tagged\n"
    "blocks, text records and one refused request) and prints the allocator's live\n"
    "blocks, bytes and per-tag totals before, during and after it.\n",
    nullptr, run};

} // namespace
