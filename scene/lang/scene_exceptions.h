// Exceptions of the scene language. Each carries one message; none leaves the parser's public
// operations.
#pragma once

#include "core/char_string.h"

namespace KUtils {

class SceneLanguageException {
public:
    explicit SceneLanguageException(CharString message = CharString())
        : m_message(std::move(message)) {}
    const CharString& getMessage() const { return m_message; }

private:
    CharString m_message;
};

// A source file that cannot be opened or read.
class InvalidSourceFile : public SceneLanguageException {
    using SceneLanguageException::SceneLanguageException;
};

class InvalidSyntaxException : public SceneLanguageException {
    using SceneLanguageException::SceneLanguageException;
};

// A property reference that names no object or no property.
class BadRefException : public SceneLanguageException {
    using SceneLanguageException::SceneLanguageException;
};

// An evaluation that cannot combine or build its values.
class InvalidOpException : public SceneLanguageException {
    using SceneLanguageException::SceneLanguageException;
};

// Indexing an expression that has no elements; carries no text.
class NotIndexableException : public SceneLanguageException {
    using SceneLanguageException::SceneLanguageException;
};

} // namespace KUtils
