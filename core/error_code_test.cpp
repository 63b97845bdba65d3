/*
 * Checks the error chain and its helpers mainly through their printed text, which lists records
 * from the newest to the oldest. The sharing tests go further and read reference counts and record
 * addresses through the public info pointer, because printed text cannot tell a shared record from
 * a copied one. The remaining tests cover the image and system error texts and the fixed-size
 * buffers, where the byte limits matter.
 */
#include "core/error_code.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace KUtils;

namespace {
// The std::string is built before the temporary CharString is destroyed, so callers never hold a
// pointer into released text.
std::string printed(const ErrorCode& e) {
    return e.toCharString().c_str();
}
} // namespace

TEST(ErrorCode, PrintedForms) {
    struct Case {
        ErrorCode error;
        const char* text;
    };
    // A null format and a format that yields nothing both leave the text empty, so only the code
    // is printed, without a colon.
    const Case cases[] = {
        {ErrorCode(), "No error"},
        {ErrorCode(nullptr, 5, nullptr), "5"},
        {ErrorCode(nullptr, -3, "%s", ""), "-3"},
        {ErrorCode("PFileStream::Open", 2, "(%d) gone", 2), "[PFileStream::Open] 2: (2) gone"},
        {ErrorCode("f", -1, "%s", "x%y"), "[f] -1: x%y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printed(c.error), c.text);
    }
    ErrorCode chain("PFileStream::Open", 2, "(2) missing");
    chain.addError("LoadHDRFile", 1, "Failed to open file %s", "a.hdr");
    EXPECT_EQ(printed(chain),
              "[LoadHDRFile] 1: Failed to open file a.hdr | [PFileStream::Open] 2: (2) missing");
}

TEST(ErrorCode, CodesCountFromTheNewest) {
    ErrorCode e;
    EXPECT_EQ(e.getCode(0), 0);
    EXPECT_TRUE(e.isSuccess());
    // With neither name nor format the record still exists: its function is null but its text is
    // an empty string. A null text therefore means there is no such record, as index 2 shows
    // below.
    e.addError(nullptr, 10, nullptr);
    e.addError("g", 20, "second");
    EXPECT_TRUE(e.isError());
    EXPECT_EQ(e.count(), 2);
    EXPECT_EQ(e.getCode(0), 20);
    EXPECT_EQ(e.getCode(1), 10);
    EXPECT_EQ(e.getCode(2), 0);
    // A negative index answers like one past the end.
    EXPECT_EQ(e.getCode(-1), 0);
    EXPECT_STREQ(e.getFunction(0), "g");
    EXPECT_EQ(e.getFunction(1), nullptr);
    EXPECT_STREQ(e.getText(1), "");
    EXPECT_EQ(e.getText(2), nullptr);
}

TEST(ErrorCode, PrependCopiesInOrderAndLeavesTheOtherAlone) {
    ErrorCode other("c", 3, "three");
    other.addError("b", 2, "two");
    other.addError("a", 1, "one");
    ErrorCode own("own", 9, "mine");
    own.prependErrors(other);
    EXPECT_EQ(printed(own), "[a] 1: one | [b] 2: two | [c] 3: three | [own] 9: mine");
    EXPECT_EQ(printed(other), "[a] 1: one | [b] 2: two | [c] 3: three");
    EXPECT_NE(own.info, other.info) << "copies, not shared records";
    // Each count of 1 shows that neither chain holds a reference to the other's newest record.
    EXPECT_EQ(own.info->refCount, 1);
    EXPECT_EQ(other.info->refCount, 1);

    ErrorCode self("s", 1, "x");
    // Source and destination are the same chain. Its one record is copied once, giving two; the
    // fresh copy must not be taken for a further source record.
    self.prependErrors(self);
    EXPECT_EQ(printed(self), "[s] 1: x | [s] 1: x");
    ErrorCode empty;
    empty.prependErrors(ErrorCode());
    EXPECT_TRUE(empty.isSuccess());
}

TEST(ErrorCode, CopiesShareAndReleaseTheChain) {
    ErrorCode a("f", 1, "one");
    a.addError("g", 2, "two");
    {
        ErrorCode b(a);
        EXPECT_EQ(a.info, b.info);
        // The count belongs to the newest record, to which both a and b now point.
        EXPECT_EQ(a.info->refCount, 2);
        ErrorCode c;
        c = b;
        EXPECT_EQ(a.info->refCount, 3);
        // Self-assignment must leave the count at 3, for a, b and c; dropping the reference
        // without taking it again would lose one.
        c = c;
        EXPECT_EQ(a.info->refCount, 3);
        // The move hands c's reference to d, so c becomes empty and the total does not change.
        ErrorCode d(std::move(c));
        EXPECT_EQ(c.info, nullptr);
        EXPECT_EQ(a.info->refCount, 3);
    }
    // Leaving the block destroyed b and d, and c was already empty, so 3 falls to 1.
    EXPECT_EQ(a.info->refCount, 1);
    // A record in front of a shared chain holds its own reference to it.
    ErrorCode tail("t", 7, "tail");
    ErrorCode front(tail);
    front.addError("h", 8, "head");
    // The two references are tail itself and the next pointer of the "head" record; front now
    // points at "head" instead.
    EXPECT_EQ(tail.info->refCount, 2);
    // Dropping "head" frees it, and that must also give back its reference to the "tail" record,
    // while tail keeps the record alive.
    front = ErrorCode();
    EXPECT_EQ(tail.info->refCount, 1);
    EXPECT_EQ(printed(tail), "[t] 7: tail");
}

TEST(ErrorCode, TextLimits) {
    const std::string long600(600, 'm');
    // The text array has 512 bytes, yet formatted text stops at 510 characters. The same limit is
    // checked for each way of making a record.
    EXPECT_EQ(std::string(ErrorCode("f", 1, "%s", long600.c_str()).getText()),
              long600.substr(0, 510));
    EXPECT_EQ(std::string(makeErrorCode("f", 1, "%s", long600.c_str()).getText()),
              long600.substr(0, 510));
    EXPECT_EQ(std::string(makeError("f", 1, "%s", long600.c_str()).getText()),
              long600.substr(0, 510));
    ErrorCode chain;
    chain.addError("f", 1, "%s", long600.c_str());
    EXPECT_EQ(std::string(chain.getText()), long600.substr(0, 510));

    // The text is formatted once: a '%' in an argument is stored as it is.
    const ErrorCode percent = makeErrorCode("f", 4, "%s", "100% %d sure");
    EXPECT_STREQ(percent.getText(), "100% %d sure");
    // Formatting the result a second time would read "%s" as a conversion with no argument behind
    // it.
    EXPECT_STREQ(makeError("f", 4, "%s", "50%s").getText(), "50%s");
    EXPECT_EQ(makeErrorCode("f", 4, nullptr).getText()[0], 0);

    // A copied record keeps up to 511 characters.
    ErrorCode full("f", 1, "x");
    // Writing the array directly gets past the 510 limit of formatting: 511 characters and the
    // terminator fill all 512 bytes.
    std::memset(full.info->text, 'k', 511);
    full.info->text[511] = 0;
    ErrorCode copy;
    copy.prependErrors(full);
    EXPECT_EQ(std::string(copy.getText()).size(), 511u);
}

TEST(ImgErrorCode, TextsAndRecords) {
    const char* const texts[] = {"no error",
                                 "cannot open file",
                                 "error reading file",
                                 "error in file format",
                                 "cannot allocate memory",
                                 "format is not supported",
                                 "internal error",
                                 "error writing file",
                                 "unknown error"};
    // Codes 0 to 7 are the enumerators; 8 is the first value beyond them and gets the fallback
    // text.
    for (unsigned code = 0; code < 9; ++code) {
        EXPECT_STREQ(getImgErrorText(code), texts[code]) << code;
    }
    EXPECT_STREQ(getImgErrorText(0xFFFFFFFFu), "unknown error");
    EXPECT_TRUE(makeImgErrorCode(0).isSuccess());
    // An unlisted code keeps its number in the record; only its text falls back.
    const ErrorCode nine = makeImgErrorCode(9);
    EXPECT_EQ(nine.getCode(), 9);
    EXPECT_EQ(nine.getFunction(), nullptr);
    EXPECT_EQ(printed(nine), "9: unknown error");
    EXPECT_EQ(printed(makeImgErrorCode(IMG_FORMAT_ERROR)), "3: error in file format");
}

TEST(SystemErrorText, CodeThenEnglishMessage) {
    // Code 0 gives a string with a null pointer, which is why ptr() is compared here rather than
    // c_str().
    EXPECT_EQ(getSystemErrorText(0).ptr(), nullptr);
    EXPECT_STREQ(getSystemErrorText(2).c_str(),
                 "(2) The system cannot find the file specified.\r\n");
    EXPECT_STREQ(getSystemErrorText(5).c_str(), "(5) Access is denied.\r\n");
    // 0x20001234 is 536875572 in decimal. Bit 29 marks application-defined codes, so the system
    // has no message and only the prefix with its trailing space remains.
    EXPECT_STREQ(getSystemErrorText(0x20001234).c_str(), "(536875572) ");
}

TEST(SafeSnprintf, TerminatesAndReportsCuts) {
    struct Case {
        const char* text;
        int result;
        const char* stored;
    };
    const Case cases[] = {
        {"1234567", 7, "1234567"},
        {"12345678", -1, "1234567"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        // Eight bytes hold seven characters and the terminator: "1234567" fits whole, while
        // "12345678" reports -1 and keeps its first seven.
        char buffer[8];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(safeSnprintf(buffer, sizeof buffer, "%s", c.text), c.result) << c.text;
        EXPECT_STREQ(buffer, c.stored) << c.text;
    }
    char untouched[4] = {'#', '#', '#', 0};
    EXPECT_EQ(safeSnprintf(untouched, 0, "%s", "x"), 0);
    EXPECT_EQ(safeSnprintf(untouched, -5, "%s", "x"), 0);
    EXPECT_STREQ(untouched, "###");
    // One byte has room for the terminator alone, so "x" counts as cut.
    char one[1] = {'#'};
    EXPECT_EQ(safeSnprintf(one, 1, "%s", "x"), -1);
    EXPECT_EQ(one[0], 0);
}

TEST(ErrorCode, MakeErrorWithCauseTakesTheChainOver) {
    ErrorCode cause("inner", 2, "first");
    cause.addError("middle", 3, "second");
    ErrorCode out("stale", 9, "replaced");
    makeErrorWithCause(out, cause, "outer", -1, "wrapping %d", 4);
    EXPECT_TRUE(cause.isSuccess()) << "the cause is left empty";
    EXPECT_STREQ(out.toCharString().c_str(),
                 "[outer] -1: wrapping 4 | [middle] 3: second | [inner] 2: first");

    ErrorCode none;
    // Here out still holds the three records from above; they must be gone afterwards, even though
    // the cause is empty.
    makeErrorWithCause(out, none, "alone", 5, nullptr);
    EXPECT_STREQ(out.toCharString().c_str(), "[alone] 5");

    // out and cause may be the same.
    ErrorCode same("inner", 1, "x");
    // The chain has to be taken from cause before out is replaced, or "inner" would be lost.
    makeErrorWithCause(same, same, "outer", 2, "y");
    EXPECT_STREQ(same.toCharString().c_str(), "[outer] 2: y | [inner] 1: x");
}

TEST(ErrorCodeFormat, FixedBufferTexts) {
    ErrorCode chain(nullptr, 7, nullptr);
    chain.addError("load", 3, "bad file");
    EXPECT_STREQ(chain.toCharString().c_str(), "[load] 3: bad file | 7");
    // The pieces are "[load] " (7 characters), "3: bad file" (11), " | " (3) and "7" (1), 22 in
    // all, so 23 bytes hold everything. At 10 bytes, 2 characters are left after the location, too
    // few for the 11 of the next piece.
    const struct {
        int size;
        const char* text;
    } cases[] = {
        {64, "[load] 3: bad file | 7"},
        {23, "[load] 3: bad file | 7"},
        {22, "[load] 3: bad file | "}, // the last code does not fit: dropped
        {20, "[load] 3: bad file "},   // " | " cut to the space left
        {10, "[load] "},               // the code and message do not fit
        {7, ""},                       // nor the location
        {1, ""},
    };
    for (const auto& c : cases) {
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        chain.format(buffer, c.size);
        EXPECT_STREQ(buffer, c.text) << "size " << c.size;
    }
    char untouched[4] = {'a', 'b', 'c', 0};
    chain.format(untouched, 0);
    EXPECT_STREQ(untouched, "abc");
    char small[5];
    // Five bytes leave four characters of "No error".
    ErrorCode().format(small, sizeof small);
    EXPECT_STREQ(small, "No e");
}
