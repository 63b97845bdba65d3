/*
 * Exercises the allocation helpers and the global operators while the allocator is told to refuse
 * requests, shift its blocks or count them. Debug output is captured in a fixed buffer, so the
 * failure path can be checked line by line. Each test that changes the allocator runs in a fixture
 * whose destructor restores it. Block counts taken before and after show whether memory was
 * returned or ever requested.
 */
#include "core/memory.h"

#include "core/exception_msg.h"
#include "platform/kova/valloc.h"
#include "platform/kova/valloc_testing.h"
#include "platform/os/debug_output.h"
#include "platform/os/heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

// Captures the debugger output of a test; the lines land in fixed storage so that capturing
// never allocates (the failure path runs with the allocator refusing).
struct DebugCapture {
    DebugCapture() {
        text[0] = 0;
        KovaOS::setDebugSink(&DebugCapture::sink, this);
    }
    // Unhooks the sink before the buffer goes away; the sink holds a raw pointer to this object.
    ~DebugCapture() { KovaOS::setDebugSink(nullptr, nullptr); }
    static void sink(const char* line, void* user) {
        auto* self = static_cast<DebugCapture*>(user);
        size_t used = std::strlen(self->text);
        // The bound leaves room for the terminating null, so output beyond the buffer is dropped.
        std::strncat(self->text + used, line, sizeof(self->text) - used - 1);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string all(text);
        size_t start = 0;
        // Only text ended by a newline becomes a line; an unfinished rest is left out.
        for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
            out.push_back(all.substr(start, nl - start));
        }
        return out;
    }
    char text[8192];
};

// The destructor runs even when an ASSERT ends a test early, so an injected failure or the
// damaged-heap setting can't leak into the next test.
struct AllocatorControls : ::testing::Test {
    ~AllocatorControls() override {
        vallocTesting::reset();
        KovaOS::setHeapReportedDamaged(false);
    }
};

std::string failAndCatch(size_t request) {
    // The limit sits one byte below the request, so this request is refused while smaller ones,
    // such as those made while the error is built, still pass. A request of 0 would wrap the
    // limit.
    vallocTesting::failAbove(request - 1);
    try {
        void* p = ::operator new(request);
        ::operator delete(p);
    } catch (const ExceptionMsg& e) {
        // Lifts the limit before the message is copied into the returned string, which may itself
        // allocate.
        vallocTesting::reset();
        return e.getMessage();
    }
    vallocTesting::reset();
    return "no exception";
}

using OutOfMemory = AllocatorControls;

TEST_F(OutOfMemory, ReportsOnceWithHeapDiagnosisAndThrows) {
    DebugCapture capture;
    std::string message = failAndCatch(1000);
    auto lines = capture.lines();
    // One line comes from reportAllocationFailure() and three from getFreeHeapMemory(); the first
    // walk, for the heap total, logs nothing.
    ASSERT_EQ(lines.size(), 4u) << capture.text;
    EXPECT_EQ(lines[0], "[operator new] failed (size is 1000)");
    EXPECT_EQ(lines[1], "[getFreeHeapMemory] Getting free heap memory.");
    EXPECT_EQ(lines[2], "[getFreeHeapMemory] heapstatus=-5");
    EXPECT_EQ(lines[3].rfind("[getFreeHeapMemory] Number of blocks visited: ", 0), 0u);

    unsigned long long requested, inHeap, freeSpace;
    ASSERT_EQ(std::sscanf(message.c_str(),
                          "Memory allocation failure; %llu bytes requested; %llu bytes already in "
                          "heap; %llu bytes free heap space.",
                          &requested, &inHeap, &freeSpace),
              3)
        << message;
    EXPECT_EQ(requested, 1000u);
    // The total covers used and free entries, the free figure only those not in use.
    EXPECT_GE(inHeap, freeSpace);
    // Nothing follows the sentence when the heap check finds no damage.
    EXPECT_EQ(message.back(), '.');
}

TEST_F(OutOfMemory, SizesAboveFourGiBArePrintedInFull) {
    DebugCapture capture;
    // 5 × 2^30 + 7 = 5,368,709,127. Cut to 32 bits it would print as 1,073,741,831.
    const size_t request = (size_t(5) << 30) + 7;
    std::string message = failAndCatch(request);
    EXPECT_EQ(capture.lines().at(0), "[operator new] failed (size is 5368709127)");
    EXPECT_EQ(message.rfind("Memory allocation failure; 5368709127 bytes requested; ", 0), 0u)
        << message;
}

TEST_F(OutOfMemory, ArrayFormBehavesTheSame) {
    DebugCapture capture;
    // Refuses a single request, so the allocations made while reporting the failure go through.
    vallocTesting::failNext(1);
    EXPECT_THROW(
        {
            // Held in a volatile: an optimiser may drop an unused new/delete pair.
            char* volatile p = new char[64];
            delete[] p;
        },
        ExceptionMsg);
    EXPECT_EQ(capture.lines().at(0), "[operator new] failed (size is 64)");
}

TEST_F(OutOfMemory, DamagedHeapAppendsSentence) {
    DebugCapture capture;
    KovaOS::setHeapReportedDamaged(true);
    std::string message = failAndCatch(4096);
    // The tail begins inside the normal message, which shows that the extra sentence is appended
    // to it and replaces nothing.
    const std::string tail = " bytes free heap space. Heap is reported damaged.\n";
    ASSERT_GE(message.size(), tail.size());
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
}

TEST_F(OutOfMemory, NothrowFormAnswersNull) {
    // The nothrow form must turn the failure into null; an escaping exception would fail the test.
    vallocTesting::failNext(1);
    EXPECT_EQ(::operator new(16, std::nothrow), nullptr);
}

TEST_F(AllocatorControls, DeleteHandsNullThrough) {
    const auto before = vallocTesting::figures();
    ::operator delete(nullptr);
    ::operator delete[](nullptr);
    ::operator delete(nullptr, size_t(8));
    alignedFree(nullptr);
    alignedFreeArray(nullptr);
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before.liveBlocks);
}

TEST_F(AllocatorControls, OperatorsGoThroughTheCoreAllocator) {
    const auto before = vallocTesting::figures();
    // 100 characters exceed the string's internal buffer in the common libraries, so the object
    // and its text are separate blocks, and both must be gone after the delete.
    auto* p = new std::string(100, 'x');
    EXPECT_GT(vallocTesting::figures().liveBlocks, before.liveBlocks);
    delete p;
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before.liveBlocks);
}

TEST_F(AllocatorControls, AlignedBlocksSkipABoundaryTooCloseToTheRawStart) {
    // raw % 128 == past: the gap to the next boundary is 128 - past.
    for (int past : {0, 1, 64, 120, 121, 124, 127}) {
        // Sets where the raw block starts relative to a 128-byte boundary; the check on raw % 128
        // below confirms that it took effect.
        vallocTesting::setMisalignment(past);
        auto* result = static_cast<unsigned char*>(alignedAlloc(1000));
        ASSERT_NE(result, nullptr);
        void* raw = reinterpret_cast<void**>(result)[-1];
        const ptrdiff_t gap = result - static_cast<unsigned char*>(raw);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(result) % 128, 0u) << past;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(raw) % 128, uintptr_t(past));
        // Past 0 gives 128 and past 120 gives exactly 8, which is still enough. Past 121 gives 7,
        // too little for the stored pointer, so 135 is expected; past 127 gives 1 and then 129.
        int expected = 128 - past;
        if (expected < 8) {
            expected += 128;
        }
        EXPECT_EQ(gap, expected) << "past " << past;
        EXPECT_GE(gap, 8);
        std::memset(result, 0xAB, 1000); // the whole request fits behind the pointer
        // Must get the aligned pointer and not raw, because it looks up the raw address itself.
        alignedFree(result);
    }
}

TEST_F(AllocatorControls, AlignedAllocAnswersNullWhenRefused) {
    vallocTesting::failNext(1);
    EXPECT_EQ(alignedAlloc(64), nullptr);
}

TEST_F(AllocatorControls, AlignedAllocRefusesASizeThatWouldWrap) {
    const auto before = vallocTesting::figures();
    // SIZE_MAX - 256 is the largest size the guard lets through, so SIZE_MAX - 255 is the first
    // one refused. Adding 256 to it would wrap to 0.
    for (size_t size : {SIZE_MAX - 100, SIZE_MAX - 255, SIZE_MAX}) {
        EXPECT_EQ(alignedAlloc(size), nullptr) << size;
    }
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before.liveBlocks);
}

TEST_F(AllocatorControls, TagScopeSetsAndRestoresTheThreadTag) {
    uint64_t tag = 99;
    vallocGetTag(&tag);
    // The tag in force before the scope is read and not assumed, so the test doesn't depend on
    // what ran earlier on this thread.
    const uint64_t outer = tag;
    {
        AllocTagScope scope(7);
        vallocGetTag(&tag);
        EXPECT_EQ(tag, 7u);
        // A tag pushed by hand inside the scope nests above 7 and has to be popped before the
        // scope ends, as the guard pops its own tag on leaving.
        vallocPushTag(2, 0, 0);
        vallocGetTag(&tag);
        EXPECT_EQ(tag, 2u);
        popAllocTag(2);
        vallocGetTag(&tag);
        EXPECT_EQ(tag, 7u);
    }
    vallocGetTag(&tag);
    EXPECT_EQ(tag, outer);
}

// The no-throw helpers: a block on success, null (and no exception) when the core refuses, and
// null for an element count whose byte size does not fit size_t, without asking the core.
TEST_F(AllocatorControls, NoThrowHelpersAnswerNullOnInjectedFailures) {
    void* block = allocBytesNoThrow(64);
    ASSERT_NE(block, nullptr);
    vfree(block);

    vallocTesting::failNext(1);
    EXPECT_EQ(allocBytesNoThrow(64), nullptr);
    // The limit falls between the two requests: 100 ints take 400 bytes and are refused, 99 take
    // 396 and pass.
    vallocTesting::failAbove(399);
    EXPECT_EQ(allocOrNull<int>(100), nullptr); // 400 bytes
    int* ints = allocOrNull<int>(99);
    EXPECT_NE(ints, nullptr);
    vfree(ints);
    vallocTesting::reset();

    const auto before = vallocTesting::figures();
    // At 8 bytes an element the most that fits is SIZE_MAX / 8 elements; this count is about twice
    // that, and the product would wrap.
    EXPECT_EQ(allocOrNull<uint64_t>(SIZE_MAX / 4), nullptr);
    // An unchanged total, and not just an unchanged live count, shows that the core was never
    // asked.
    EXPECT_EQ(vallocTesting::figures().totalAllocations, before.totalAllocations);
}

} // namespace
