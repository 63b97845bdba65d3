/*
 * Checks MD5 against known digests, both through the one-call form and through a context fed in
 * pieces, and checks that final() leaves the context zeroed. Further cases cover message lengths
 * where the padding changes shape, and the upper-case and reversed hex forms of a digest.
 */
#include "core/md5.h"

#include "core/string_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace KUtils {
namespace {

std::string hex(const uint8_t digest[16], int flags = 0) {
    StringBuilder b(33);
    b.appendBytes(digest, 16, flags);
    return b.text();
}

TEST(Md5, TheVectorsOfRfc1321) {
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        uint8_t digest[16];
        md5Digest(c.text, uint32_t(std::strlen(c.text)), digest);
        EXPECT_EQ(hex(digest), c.digest) << '"' << c.text << '"';
        // The same in pieces of every size, across block boundaries.
        for (uint32_t piece : {1u, 3u, 63u, 64u}) {
            // The sizes reach different paths of update(). For the 80-byte text, pieces of 63
            // leave 17 bytes for the second call: 1 completes the buffered block and 16 stay
            // behind. Pieces of 64 compress straight from the input. The empty text makes no
            // update() call at all.
            Md5Context context;
            const uint32_t n = uint32_t(std::strlen(c.text));
            for (uint32_t at = 0; at < n; at += piece)
                context.update(c.text + at, std::min(piece, n - at));
            uint8_t again[16];
            context.final(again);
            EXPECT_EQ(hex(again), c.digest) << "pieces of " << piece;
            // The context is wiped.
            const uint8_t* raw = reinterpret_cast<const uint8_t*>(&context);
            // Reads the object's own bytes while it is still alive, so the length words and the
            // block buffer are covered along with the state.
            for (size_t i = 0; i < sizeof context; ++i)
                ASSERT_EQ(raw[i], 0);
        }
    }
}

TEST(Md5, LengthsAroundThePadding) {
    // 55, 56 and 64 bytes: one block, an extra block, a full block before the padding.
    const struct {
        size_t n;
        const char* digest;
    } cases[] = {{55, "ef1772b6dff9a122358552954ad0df65"},
                 {56, "3b0c8ac703f828b04c6c197006d17218"},
                 {64, "014842d480b571495a4a0363793f7367"}};
    // 55 bytes, 1 of padding and 8 of length make exactly 64. At 56 the padding grows to 64 bytes
    // and the total to 128. At 64 the buffer is empty again and the padding is 56 bytes.
    for (const auto& c : cases) {
        const std::vector<char> a(c.n, 'a');
        uint8_t digest[16];
        md5Digest(a.data(), uint32_t(c.n), digest);
        EXPECT_EQ(hex(digest), c.digest) << c.n;
    }
}

TEST(Md5, TheSourceDigestTextFlags) {
    uint8_t digest[16];
    md5Digest("abc", 3, digest);
    EXPECT_EQ(hex(digest, StringBuilder::kBytesUpper), "900150983CD24FB0D6963F7D28E17F72");
    // Reversal works on whole bytes: the last byte, 72, comes first with its two digits in order.
    EXPECT_EQ(hex(digest, StringBuilder::kBytesUpper | StringBuilder::kBytesReversed),
              "727FE1287D3F96D6B04FD23C98500190");
}

} // namespace
} // namespace KUtils
