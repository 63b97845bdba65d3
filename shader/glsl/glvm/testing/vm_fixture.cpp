/*
 * Assembles listings, holds one machine to run them on and reads the results back out of its
 * slots. A global's position in the image's name list is also its slot index, which is how the
 * accessors find it after a run. poolLeaks then compares the pool's used blocks with those the
 * globals and the machine's two tables account for, so a buffer that a run did not release is
 * reported by its block size.
 */
#include "shader/glsl/glvm/testing/vm_fixture.h"

#include "shader/glsl/glvm/buffer.h"
#include "shader/glsl/glvm/testing/pool_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <set>

namespace glvm_detail::testing {

std::unique_ptr<AssembledImage> assemble(std::string_view listing) {
    ListingResult r = assembleListing(listing);
    EXPECT_EQ(r.error, "") << listing;
    return std::move(r.image);
}

Vm::Vm(std::string_view listing, const BuiltinEntry* table) : Vm(table) {
    assembled = assemble(listing);
}

Vm::Vm(const BuiltinEntry* table) {
    const BuiltinEntry* owner = table;
    list = createMachines(&owner, 1);
    m = list ? list[0] : nullptr;
    startup.reserved = -1;
}

Vm::~Vm() {
    destroyMachines(list);
}

Slot& Vm::global(std::string_view name) {
    const auto& names = assembled->globalNames;
    const auto it = std::find(names.begin(), names.end(), name);
    EXPECT_NE(it, names.end()) << name;
    // An unknown name has already failed the test above; slot 0 only gives the reference something
    // to bind to.
    return m->slots[it == names.end() ? 0 : it - names.begin()];
}

float Vm::globalFloat(std::string_view name, int lane) {
    return laneFloat(global(name), lane);
}

int32_t Vm::globalInt(std::string_view name, int lane) {
    return laneInt(global(name), lane);
}

std::string Vm::poolLeaks() const {
    std::set<const unsigned char*> expected;
    for (uint32_t i = 0; i < m->globalSlotCount; ++i) {
        const Slot& s = m->slots[i];
        if (s.buffer) {
            // Lane 1 is the view's offset, so subtracting it gives the start of the data; the
            // buffer header and the 4-byte block header lie before that. Two globals viewing one
            // buffer reach the same address, which the set holds once.
            expected.insert(s.buffer - s.lanes[1] - kBufferHeaderSize - 4);
        }
    }
    if (m->writtenOutputs) {
        expected.insert(m->writtenOutputs - 4);
    }
    if (m->resetList) {
        expected.insert(reinterpret_cast<const unsigned char*>(m->resetList) - 4);
    }
    const PoolWalk walk = walkPool(m->pool);
    if (!walk.error.empty()) {
        return walk.error;
    }
    std::string held;
    for (const auto& chunk : walk.chunks) {
        for (const PoolBlock& b : chunk) {
            if (!b.free && !expected.count(b.block)) {
                held += "block of " + std::to_string(b.size) + " bytes; ";
            }
        }
    }
    // Above the globals each slot must have a null buffer pointer, even where the block it names
    // is one of the expected ones.
    for (uint32_t i = m->globalSlotCount; i < uint32_t(m->slotCapacity); ++i) {
        if (m->slots[i].buffer) {
            held += "slot " + std::to_string(i) + " holds a buffer; ";
        }
    }
    return held;
}

uint32_t bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

float fromBits(uint32_t b) {
    return std::bit_cast<float>(b);
}

} // namespace glvm_detail::testing
