/*
 * Checks that payload texts decode to exactly the bytes they were made from. The tests turn raw
 * element bytes into hex or compressed text, put that text behind a node of a SceneTree, and
 * compare what decode, getElementCount or an evaluation gives with the original elements. Nodes
 * handed to s.object are left to the tree, while the tests release the loose ones they got from
 * the tree. The last test goes through the real parser instead and evaluates the same properties
 * from several threads.
 */
#include "scene/lang/calculation_visitor.h"

#include "scene/lang/parser.h"
#include "scene/lang/testing/payload_encoding.h"
#include "scene/lang/testing/scene_trees.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace KUtils;
using namespace KUtils::payloadTesting;
using KUtils::treeTesting::SceneTree;

namespace {

// Joins the elements' in-memory bytes, in the machine's own byte order and layout, because the
// decoder ends by filling the list's storage with such bytes. Three int32_t give 12 bytes, so 24
// hex characters.
template <class T>
std::string bytesOf(std::initializer_list<T> elements) {
    std::string bytes;
    for (const T& e : elements) {
        bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
    }
    return bytes;
}

// The count comes from two integer divisions: characters by 2, then bytes by the element size. 25
// characters give 12 bytes and 3 integers; 22 give 11 bytes and 2.
TEST(DeferredPayloads, HexIntegerListsDecodeWholeElementsOnly) {
    SceneTree s;
    const std::string hex = hexText(bytesOf<int32_t>({1, -2, 300}));
    ASSERT_EQ(hex.size(), 24u);
    struct Case {
        std::string text;
        int count;
    } cases[] = {
        {hex, 3},
        {hex + "F", 3},         // 25 characters: the last one is ignored
        {hex.substr(0, 22), 2}, // 11 bytes: the partial element is dropped
        {"", 0},
    };
    for (const Case& c : cases) {
        auto* node = s.encodedList<int>(c.text);
        PtrArray<int> decoded = node->decode();
        ASSERT_EQ(decoded.count(), c.count) << c.text;
        const int expected[] = {1, -2, 300};
        for (int i = 0; i < c.count; ++i) {
            EXPECT_EQ(decoded[i], expected[i]);
        }
        EXPECT_EQ(node->getElementCount(0), c.count) << "counted without decoding";
        node->release();
    }
}

// A Vector takes 12 bytes, so 40 bytes hold three and leave 4 over. The hex form and both
// compressed forms must drop the same rest.
TEST(DeferredPayloads, VectorListsDropTheBytesLeftOver) {
    SceneTree s;
    std::string bytes = bytesOf<Vector>({Vector(1, 2, 3), Vector(4, 5, 6), Vector(7, 8, 9)});
    bytes += std::string(4, '\x7f'); // 40 bytes
    for (std::string text :
         {hexText(bytes), zipPayload("ZIPB", bytes), zipPayload("ZIPC", bytes)}) {
        auto* node = s.encodedList<Vector>(text);
        // The two compressed texts could have equal lengths, so the first four characters are
        // needed to keep the object names distinct.
        s.object(("o" + std::to_string(text.size()) + text.substr(0, 4)).c_str(), {{"v", node}});
        PtrArray<Vector> v = node->decode();
        ASSERT_EQ(v.count(), 3) << text.substr(0, 4);
        EXPECT_EQ(v[2], Vector(7, 8, 9));
        EXPECT_EQ(node->getElementCount(0), 3);
    }
}

// Pins that nodes keep no decoded result: two evaluations cost two reads and give equal elements
// in separate storage.
TEST(DeferredPayloads, EveryEvaluationReadsAndDecodesAnew) {
    SceneTree s;
    const std::string bytes = bytesOf<float>({0.5f, 1.5f, -2.0f});
    s.object("a", {{"f", s.encodedList<float>(zipPayload("ZIPC", bytes))}});
    ASSERT_EQ(s.decorate(), "");
    auto first = s.eval("a", "f");
    auto second = s.eval("a", "f");
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(s.payloads.reads, 2);
    PtrArray<float> a = first.value.getListFloat(), b = second.value.getListFloat();
    ASSERT_EQ(a.count(), 3);
    ASSERT_EQ(b.count(), 3);
    // Both lists are still alive here, so different addresses prove separate storage and not a
    // block freed and used again.
    EXPECT_NE(a.data(), b.data());
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), 3 * sizeof(float)));
    EXPECT_EQ(first.value.getType(), ValueType::LISTFLOAT);
}

TEST(DeferredPayloads, ElementCountsFromACompressedHeaderWithoutDecoding) {
    SceneTree s;
    // The header announces 4000 bytes; the stream after it is never looked at.
    std::string text = "ZIPC" + headerField(4000) + headerField(10) + "garbage!";
    auto* floats = s.encodedList<float>(text);
    auto* colours = s.encodedList<Color>(text);
    // 4000 announced bytes make 1000 floats of 4 bytes, or 333 colours of 12 with 4 bytes left
    // over.
    EXPECT_EQ(floats->getElementCount(0), 1000);
    EXPECT_EQ(colours->getElementCount(0), 333);
    // One read for each count; this must be checked before the decode below, which goes to the
    // payload again.
    EXPECT_EQ(s.payloads.reads, 2);
    EXPECT_EQ(floats->decode().count(), 0) << "a corrupt stream decodes to nothing";
    floats->release();
    colours->release();
}

TEST(DeferredPayloads, ElementCountNearTheEndOfTheSourceReadsOnlyTheText) {
    SceneTree s;
    // The payload is the last thing in the source: a fixed 1024-byte read would fail.
    const std::string hex = hexText(bytesOf<int32_t>({7, 8}));
    auto* node = s.encodedList<int>(hex);
    EXPECT_EQ(node->getElementCount(0), 2);
    auto* inlineNode = s.inlineList<int>({1, 2, 3, 4});
    EXPECT_EQ(inlineNode->getElementCount(0), 4);
    node->release();
    inlineNode->release();
}

TEST(DeferredPayloads, UnreadableOrShortPayloadsGiveEmptyListsAndTheIdentity) {
    SceneTree s;
    auto* missing = s.encodedList<int>("00");
    // Only two characters were stored, so the length alone makes the text unreadable.
    missing->textLength = 4000; // beyond the source: the read fails
    EXPECT_EQ(missing->decode().count(), 0);
    auto* truncatedZip =
        s.encodedList<Vector>(zipPayload("ZIPB", bytesOf<Vector>({Vector(1, 1, 1)})).substr(0, 24));
    // The text is cut off after 24 characters; a failed decode must give no elements, not one
    // Vector with unset contents.
    EXPECT_EQ(truncatedZip->decode().count(), 0);
    missing->release();
    truncatedZip->release();

    auto transformHex = [&s](const std::string& text) {
        return s.pools.newTransformHex(s.payloads.add(text), int32_t(text.size()));
    };
    TransformHexExpressionAST* withoutText = transformHex("");
    // With hasText at 0, decode returns the identity before it looks at the payload.
    withoutText->hasText = 0;
    EXPECT_EQ(withoutText->decode(), TraceTransform::identity());
    // Fewer than the 64 bytes of a transform: nothing is copied past what was decoded.
    TransformHexExpressionAST* shortText = transformHex(hexText(std::string(40, '\x01')));
    shortText->hasText = 1;
    // 40 bytes would cover the 36 of the matrix, but decoding is all or nothing: a transform with
    // a matrix and no offset must not come out.
    EXPECT_EQ(shortText->decode(), TraceTransform::identity());
    withoutText->release();
    shortText->release();
}

// The encoded layout is nine floats in bytes 0 to 35, padding in 36 to 39, and three doubles from
// 40 to 63.
TEST(DeferredPayloads, TransformHexDecodesMatrixAndOffset) {
    SceneTree s;
    TraceTransform expected{{{Vector(1, 2, 3), Vector(4, 5, 6), Vector(7, 8, 9)}},
                            DVector{0.1, -20.5, 3e10}};
    std::string bytes;
    for (int i = 0; i < 9; ++i) {
        // The copy into a float fixes the width at the four bytes appended next, whatever type
        // entry returns.
        float e = expected.m.entry(i);
        bytes.append(reinterpret_cast<const char*>(&e), 4);
    }
    // The padding is not zero, so an offset read from byte 36 instead of 40 would come out wrong.
    bytes += "pad!";
    for (int i = 0; i < 3; ++i) {
        double o = expected.offset[i];
        bytes.append(reinterpret_cast<const char*>(&o), 8);
    }
    ASSERT_EQ(bytes.size(), 64u);
    for (const std::string& text : {hexText(bytes), zipPayload("ZIPC", bytes)}) {
        TransformHexExpressionAST* node =
            s.pools.newTransformHex(s.payloads.add(text), int32_t(text.size()));
        node->hasText = 1;
        s.object(text.substr(0, 4) == "ZIPC" ? "zip" : "hex", {{"t", node}});
    }
    ASSERT_EQ(s.decorate(), "");
    for (const char* name : {"hex", "zip"}) {
        auto r = s.eval(name, "t");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value.getType(), ValueType::TRANSFORM);
        // Exact equality holds: the matrix entries are small integers that a float represents
        // exactly, and the offset's doubles travel bit for bit.
        EXPECT_EQ(r.value.getTransform(), expected) << name;
    }
}

// For strings, decode returns an empty list without consulting the payload, so a bare node with no
// text behind it is enough. The count is -1, which differs from the 0 of an empty encoded list.
TEST(DeferredPayloads, StringListsHaveNoEncodedForm) {
    ListTypeExpressionAST<CharString> node;
    PtrArray<CharString> decoded = node.decode();
    EXPECT_EQ(decoded.count(), 0);
    EXPECT_EQ(decoded.mode(), 1);
    EXPECT_EQ(node.getElementCount(0), -1);
}

// The lists of a parsed scene, decoded from the source's bytes held in memory, by several
// threads at once: each gets the elements a lone evaluation gets.
TEST(DeferredPayloadThreads, ListsOfAParsedSceneDecodeOnManyThreadsAtOnce) {
    std::string vectors, ints;
    for (int i = 0; i < 500; ++i) {
        const Vector v{float(i), float(i) * 0.5f, -float(i)};
        vectors.append(reinterpret_cast<const char*>(&v), sizeof v);
        const int32_t n = i * 3 - 7;
        ints.append(reinterpret_cast<const char*>(&n), sizeof n);
    }
    const CharString text(("Mesh m {\n  plain = ListVectorHex(\"" + hexText(vectors) +
                           "\");\n  b = ListVectorHex(\"" + zipPayload("ZIPB", vectors) +
                           "\");\n  c = ListIntHex(\"" + zipPayload("ZIPC", ints) +
                           "\");\n  i = ListIntHex(\"" + hexText(ints) + "\");\n}\n")
                              .c_str());
    ParserPtr parser = createParser();
    ASSERT_EQ(parser->parseText(&text, nullptr, nullptr, nullptr, 0), 1)
        << parser->getLastError().message.c_str();
    Object* mesh = parser->findObject("m");
    ASSERT_NE(mesh, nullptr);
    // Copies a list's bytes out while the list is still held. Comparing bytes also tells -0.0f,
    // the first vector's last component, from 0.0f.
    auto bytesOfValue = [](const Value& v) {
        if (v.getType() == ValueType::LISTVECTOR) {
            const PtrArray<Vector> list = v.getListVector();
            return std::string(reinterpret_cast<const char*>(list.data()),
                               size_t(list.count()) * sizeof(Vector));
        }
        const PtrArray<int> list = v.getListInt();
        return std::string(reinterpret_cast<const char*>(list.data()),
                           size_t(list.count()) * sizeof(int));
    };
    // names and expected run in parallel: index k must mean the same property in both.
    const char* const names[] = {"plain", "b", "c", "i"};
    const std::string expected[] = {vectors, vectors, ints, ints};
    std::vector<Property*> properties;
    // Each property is looked up and evaluated once on this thread first, so a later mismatch
    // points to the concurrent evaluations. The threads then share only the found properties.
    for (int k = 0; k < 4; ++k) {
        properties.push_back(mesh->findProperty(names[k]));
        ASSERT_NE(properties.back(), nullptr);
        Value v;
        ASSERT_EQ(properties.back()->evaluate(v, 0.0, 0), 1);
        ASSERT_EQ(bytesOfValue(v), expected[k]) << names[k];
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; the locals captured by
        // reference outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                // In round 0 the threads take properties 0, 1, 2 and 3, then each moves on by one.
                // Over 40 rounds a thread evaluates each property ten times, and as rounds are not
                // synchronized, threads can also meet on the same one.
                const int k = (t + round) % 4;
                Value v;
                if (properties[size_t(k)]->evaluate(v, 0.0, 0) != 1 ||
                    bytesOfValue(v) != expected[k]) {
                    ++wrong;
                }
            }
        });
    }
    // Nothing between the start of the threads and this loop may leave the test early: destroying
    // a joinable std::thread ends the program.
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
