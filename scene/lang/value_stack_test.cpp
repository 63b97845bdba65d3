#include "scene/lang/value_stack.h"

#include <gtest/gtest.h>

#include <cstddef>

using namespace KUtils;

namespace {

// Lists whose last release is counted, so that a value ended twice, or never, shows.
void releaseCounted(void* data, size_t, void* user) {
    delete[] static_cast<int*>(data);
    ++*static_cast<int*>(user);
}

Value countedList(int element, int& released) {
    return Value(PtrArray<int>::wrap(new int[1]{element}, 1, &releaseCounted, &released));
}

TEST(ValueStack, InlineAndSpilledPlacesHoldTheirValuesAndEndEachOnce) {
    // Depths below, at and past the inline places; half popped, the rest ended with the stack.
    for (const int depth : {0, 1, 3, 4, 5, 9, 20}) {
        int released = 0;
        {
            ValueStack<4> stack;
            for (int i = 0; i < depth; ++i) {
                stack.push_back(countedList(i, released));
                ASSERT_EQ(stack.back().getListInt()[0], i) << depth;
            }
            EXPECT_EQ(stack.size(), size_t(depth));
            EXPECT_EQ(released, 0) << depth;
            for (int i = depth - 1; i >= depth / 2; --i) {
                ASSERT_EQ(stack.back().getListInt()[0], i) << depth;
                stack.pop_back();
                EXPECT_EQ(released, depth - i) << depth;
            }
            // Pushed again over places that were ended.
            stack.push_back(Value(2.5));
            EXPECT_EQ(stack.back().getNumber(), 2.5);
            EXPECT_EQ(stack.empty(), false);
        }
        EXPECT_EQ(released, depth) << depth;
    }
}

} // namespace
