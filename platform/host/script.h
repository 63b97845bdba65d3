// Script errors, the script listener and calls of published functions by name, as the host's
// script engine makes them (it is not a script language).
//
// callPublished finds the interface among the mixin interfaces of the object's class descriptor
// (then among the host's own), asks the object for it through GetInterface(Interface_ID) so
// the object may refresh its state first, converts each argument to the declared parameter type
// and calls _dispatch_fn with exactly the arguments given. A by-reference point and a text
// point into storage the call owns: they live for the call only, and a callee that keeps them
// past its return keeps a dangling pointer. A thrown MAXScriptException is printed to the
// listener through its sprin1, the array's range error as its text on a line; anything else a
// callee throws is reported as an exception of the call. Nothing escapes.
#pragma once

#include "platform/host/function_publishing.h"

#include <string>
#include <vector>

// A text stream scripts print to.
class CharStream {
public:
    virtual ~CharStream();
    virtual void puts(const MCHAR* text) = 0;
    // UTF-8 text.
    void puts(const char* text);
    // printf formatting into UTF-8 text.
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// A script error. The base carries two wide strings, empty unless a subclass fills them; the
// listener shows what sprin1 prints (the default: the first string and a line end).
class MAXScriptException {
public:
    MAXScriptException() = default;
    MAXScriptException(const MCHAR* message, const MCHAR* source);
    virtual ~MAXScriptException();
    virtual void sprin1(CharStream* s);
    const MSTR& message() const { return message_; }
    const MSTR& source() const { return source_; }

protected:
    MSTR message_;
    MSTR source_;
};

// A script error carrying its own 8-bit text beside the base's wide strings; sprin1 prints the
// text and a line end.
class ErrMsg : public MAXScriptException {
public:
    explicit ErrMsg(const char* message);
    ErrMsg(const ErrMsg& other);
    ~ErrMsg() override;
    void sprin1(CharStream* s) override;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

namespace KovaHost {

// The host's listener, one per host run: what is printed, kept line by line.
class ScriptListener : public CharStream {
public:
    static ScriptListener& instance();
    using CharStream::puts;
    void puts(const MCHAR* text) override;
    // Ends a line left open; the complete lines so far.
    const std::vector<std::string>& lines();
    void clear();

private:
    std::vector<std::string> lines_;
    std::string open_;
};

// One argument of a script call.
struct ScriptArg {
    enum class Kind { Number, Triple, Text } kind = Kind::Number;
    double number = 0;
    Point3 triple;
    std::u16string text;
};

enum class ScriptCallFault {
    None,        // the function ran (or threw a script or range error): see status
    NoInterface, // the object has no published interface of that name
    NoFunction,  // the interface has no function of that name
    BadArgument, // an argument of the wrong kind, or more arguments than declared
    Exception,   // the callee threw something else; message holds its text
};

struct ScriptCallResult {
    ScriptCallFault fault = ScriptCallFault::None;
    FPStatus status = FPS_FAIL;
    FPValue result;      // TYPE_UNSPECIFIED when the call filled none or threw
    std::string message; // the fault, for the caller to report
};

// Calls interfaceName.functionName on object at the host's current time.
ScriptCallResult callPublished(Animatable* object, const MCHAR* interfaceName,
                               const MCHAR* functionName, const std::vector<ScriptArg>& args);
FPStatus callPublished(Animatable* object, const MCHAR* interfaceName, const MCHAR* functionName,
                       const std::vector<ScriptArg>& args, FPValue& result);

} // namespace KovaHost
