// Scene text from the fuzzer, lexed to its end as the grammar reads it: the string after the
// '(' of a typed hex list in payload mode. Failures must be the reader's or the lexer's
// exceptions, never a crash or a read out of bounds.
#include "core/char_string.h"
#include "scene/lang/lexer.h"
#include "scene/lang/scene_exceptions.h"
#include "scene/lang/source_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace KUtils;
    // Memory sources stop at a NUL; the fuzzer's bytes are the scene up to there.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const CharString text(bytes.c_str());
    SourceReader reader;
    reader.openText(text, nullptr);
    try {
        Lexer lexer(reader);
        Token token;
        bool afterHexName = false;
        bool payloadNext = false;
        for (;;) {
            token.clear();
            if (payloadNext) {
                lexer.nextPayloadString(token);
            } else {
                lexer.nextToken(token);
            }
            if (token.kind == kTokenEnd || token.kind == kTokenUnknown) {
                break;
            }
            payloadNext = afterHexName && token.kind == kTokenLeftParen;
            afterHexName =
                token.kind == kTokenIdentifier &&
                takesPayload(std::string_view(token.text.data(), size_t(token.text.count())));
        }
    } catch (const SceneLanguageException&) {
    }
    return 0;
}
