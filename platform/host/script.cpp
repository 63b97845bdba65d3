/*
 * Lets a script-style call reach a published function by interface and function name, and collects
 * the text that scripts print. callPublished resolves the descriptor, the live interface and the
 * function, converts each argument to its declared type, then dispatches at the current time.
 * Failed lookups, bad arguments and general exceptions are reported as a fault with a message.
 * Script errors are instead printed to the shared ScriptListener and leave only a failed status.
 * The listener gathers UTF-8 text and cuts it into lines.
 */
#include "platform/host/script.h"

#include "platform/host/interface.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

CharStream::~CharStream() = default;

// Null prints as empty text. The UTF-8 input is widened and handed to the wide overload, the one a
// concrete stream such as ScriptListener implements.
void CharStream::puts(const char* text) {
    const std::u16string wide = KovaHost::utf8ToUtf16(text ? text : "");
    puts(wide.c_str());
}

void CharStream::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // Measuring uses up the first argument list, so writing the text needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A formatting error (negative) or empty output prints nothing, but the copied list is still
    // ended below.
    if (n > 0) {
        // One extra character for the terminator that vsnprintf writes; the resize drops it again.
        std::string text(size_t(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(size_t(n));
        puts(text.c_str());
    }
    va_end(again);
}

MAXScriptException::MAXScriptException(const MCHAR* message, const MCHAR* source)
    : message_(message ? message : u""), source_(source ? source : u"") {}

MAXScriptException::~MAXScriptException() = default;

void MAXScriptException::sprin1(CharStream* s) {
    s->puts(message_.data());
    s->puts(u"\n");
}

ErrMsg::ErrMsg(const char* message) : text_(message ? message : "") {}
ErrMsg::ErrMsg(const ErrMsg& other) = default;
ErrMsg::~ErrMsg() = default;

void ErrMsg::sprin1(CharStream* s) {
    s->printf("%s\n", text_.c_str());
}

namespace KovaHost {

ScriptListener& ScriptListener::instance() {
    static ScriptListener listener;
    return listener;
}

void ScriptListener::puts(const MCHAR* text) {
    if (!text) {
        return;
    }
    // Text waits here until its newline arrives: "ab" and then "c\nd" give the line "abc" and
    // leave "d" open.
    open_ += utf16ToUtf8(text);
    size_t at;
    while ((at = open_.find('\n')) != std::string::npos) {
        lines_.push_back(open_.substr(0, at));
        open_.erase(0, at + 1);
    }
}

// Reading has a side effect: an unfinished line is closed and stored, so text printed later starts
// a new one. The returned reference is to the live list, which later output and clear() change.
const std::vector<std::string>& ScriptListener::lines() {
    if (!open_.empty()) {
        lines_.push_back(open_);
        open_.clear();
    }
    return lines_;
}

void ScriptListener::clear() {
    lines_.clear();
    open_.clear();
}

namespace {

// Looks first at the object's own class, where only an interface flagged FP_MIXIN counts, then at
// the host's published interfaces by name. The result is only a description; the caller must still
// ask the object for the interface itself. Null when neither place knows the name.
FPInterfaceDesc* findDescriptor(Animatable* object, const MCHAR* name) {
    if (const ClassEntry* e =
            ClassDirectory::instance().find(object->SuperClassID(), object->ClassID())) {
        FPInterface* i = e->desc->GetInterface(name);
        if (i && i->GetDesc() && (i->GetDesc()->flags() & FP_MIXIN)) {
            return i->GetDesc();
        }
    }
    for (FPInterfaceDesc* d : hostPublishedInterfaces()) {
        if (d->internal_name() == name) {
            return d;
        }
    }
    return nullptr;
}

const char* kindName(ScriptArg::Kind k) {
    switch (k) {
    case ScriptArg::Kind::Number:
        return "a number";
    case ScriptArg::Kind::Triple:
        return "a point";
    default:
        return "a text";
    }
}

// What a parameter of that type takes from a script call.
enum class Want { None, Number, Point, Text, NodeName };

// Groups parameter types by the kind of script value they accept. A type added here also needs a
// case in convert's second switch, which would otherwise fail without a reason.
Want wantedKind(int type) {
    switch (type) {
    case TYPE_FLOAT:
    case TYPE_WORLD:
    case TYPE_DOUBLE:
    case TYPE_INT:
    case TYPE_TIMEVALUE:
    case TYPE_BOOL:
    case TYPE_bool:
        return Want::Number;
    case TYPE_POINT3:
    case TYPE_POINT3_BR:
    case TYPE_POINT3_BV:
    case TYPE_COLOR_BV:
    case TYPE_FRGBA_BV:
        return Want::Point;
    case TYPE_STRING:
    case TYPE_FILENAME:
    case TYPE_TSTR:
        return Want::Text;
    case TYPE_INODE:
        return Want::NodeName;
    default:
        return Want::None;
    }
}

const char* wantName(Want w) {
    switch (w) {
    case Want::Number:
        return "a number";
    case Want::Point:
        return "a point";
    case Want::Text:
        return "a text";
    default:
        return "a node name";
    }
}

// Converts arg to a value of def's type; points passed by reference go into refs, which the
// caller keeps for the call.
bool convert(const ScriptArg& arg, const FPParamDef& def, FPValue& v, std::vector<Point3>& refs,
             std::string& why) {
    const std::string at = "argument \"" + utf16ToUtf8(def.internal_name) + "\": ";
    const Want wanted = wantedKind(def.type);
    if (wanted == Want::None) {
        why = at + "type " + std::to_string(def.type) + " cannot be given by a script call";
        return false;
    }
    const ScriptArg::Kind given = arg.kind;
    // Kinds must match exactly, with no conversion between numbers and text. Text serves two
    // wants, since a node is given by its name.
    const bool ok =
        (given == ScriptArg::Kind::Number && wanted == Want::Number) ||
        (given == ScriptArg::Kind::Triple && wanted == Want::Point) ||
        (given == ScriptArg::Kind::Text && (wanted == Want::Text || wanted == Want::NodeName));
    if (!ok) {
        why = at + "expected " + wantName(wanted) + ", not " + kindName(given);
        return false;
    }
    switch (def.type) {
    case TYPE_FLOAT:
    case TYPE_WORLD:
        v.SetFloat(float(arg.number));
        return true;
    case TYPE_DOUBLE:
        v.SetDouble(arg.number);
        return true;
    case TYPE_INT:
    case TYPE_TIMEVALUE:
        // The negated comparison also turns away NaN, which equals nothing, and the range test
        // catches infinity. 2.5 truncates to 2 and is refused. Checking first matters because
        // casting an out-of-range double to int is undefined.
        if (!(std::trunc(arg.number) == arg.number) || arg.number < INT_MIN ||
            arg.number > INT_MAX) {
            why = at + "expected a whole number";
            return false;
        }
        if (def.type == TYPE_INT) {
            v.SetInt(int(arg.number));
        } else {
            v.SetTime(TimeValue(arg.number));
        }
        return true;
    case TYPE_BOOL:
        // Every nonzero number counts as true, 0.5 included.
        v.SetBOOL(arg.number != 0 ? TRUE : FALSE);
        return true;
    case TYPE_bool:
        v.Setbool(arg.number != 0);
        return true;
    case TYPE_POINT3_BR:
        refs.push_back(arg.triple); // reserved: earlier pointers stay put
        v.SetPoint3Ref(&refs.back());
        return true;
    case TYPE_POINT3:
    case TYPE_POINT3_BV:
        v.SetPoint3(arg.triple);
        return true;
    case TYPE_COLOR_BV:
        v.SetColor(Color(arg.triple.x, arg.triple.y, arg.triple.z));
        return true;
    case TYPE_FRGBA_BV:
        // A triple has no fourth component, so alpha is set to 1.
        v.SetAColor(AColor(arg.triple.x, arg.triple.y, arg.triple.z, 1.0f));
        return true;
    case TYPE_STRING:
    case TYPE_FILENAME:
        v.SetString(arg.text.c_str());
        // Strings and file names share the setter, so the declared type is put back to tell them
        // apart.
        v.type = ParamType2(def.type);
        return true;
    case TYPE_TSTR:
        v.SetTSTR(MSTR(arg.text));
        return true;
    case TYPE_INODE:
        // The name is looked up at call time; an unknown one is an argument error, not a null
        // node.
        if (INode* n = GetCOREInterface()->GetINodeByName(arg.text.c_str())) {
            v.SetNode(n);
            return true;
        }
        why = at + "no node \"" + utf16ToUtf8(arg.text) + "\"";
        return false;
    default:
        return false;
    }
}

void printException(MAXScriptException& e) {
    ScriptListener& listener = ScriptListener::instance();
    // sprin1 is virtual and may itself throw; catching that here keeps it from escaping the
    // handler that is reporting the first error.
    try {
        e.sprin1(&listener);
    } catch (...) {
        listener.puts(u"-- the script error could not be printed\n");
    }
    listener.lines(); // a line left open ends with the call
}

} // namespace

// The checks run from interface to function to arguments, and each returns at once with its own
// fault, so nothing is dispatched unless all of them pass.
ScriptCallResult callPublished(Animatable* object, const MCHAR* interfaceName,
                               const MCHAR* functionName, const std::vector<ScriptArg>& args) {
    ScriptCallResult r;
    const std::string iname = toUtf8(interfaceName);
    FPInterfaceDesc* desc =
        object && interfaceName ? findDescriptor(object, interfaceName) : nullptr;
    FPInterface* target = nullptr;
    if (desc) {
        // A descriptor found by name does not prove that this object implements it, so a null
        // answer here also ends as NoInterface.
        target = dynamic_cast<FPInterface*>(object->GetInterface(desc->ID()));
    }
    if (!target) {
        r.fault = ScriptCallFault::NoInterface;
        r.message = "no interface \"" + iname + "\"";
        return r;
    }
    const FunctionID id = functionName ? desc->GetFnID(functionName) : FP_NO_FUNCTION;
    const FPFunctionDef* def = id == FP_NO_FUNCTION ? nullptr : desc->GetFuncDef(id);
    if (!def) {
        r.fault = ScriptCallFault::NoFunction;
        r.message = "no function \"" + toUtf8(functionName) + "\" in \"" + iname + "\"";
        return r;
    }
    // Only too many arguments are refused, which also keeps the indexing of params below in range.
    // Fewer are passed on as they are, without defaults being filled in.
    if (args.size() > def->params.size()) {
        r.fault = ScriptCallFault::BadArgument;
        r.message = std::to_string(args.size()) + " arguments given, \"" + toUtf8(functionName) +
                    "\" takes " + std::to_string(def->params.size());
        return r;
    }
    std::vector<Point3> refs;
    // Each argument adds at most one point, so this capacity is enough and the vector never
    // reallocates while values point into it. It lives until after the dispatch.
    refs.reserve(args.size());
    FPParams params;
    for (size_t i = 0; i < args.size(); ++i) {
        FPValue v;
        if (!convert(args[i], def->params[i], v, refs, r.message)) {
            r.fault = ScriptCallFault::BadArgument;
            return r;
        }
        params.params.append(std::move(v));
    }
    try {
        r.status = target->_dispatch_fn(id, GetCOREInterface()->GetTime(), r.result, &params);
    } catch (MAXScriptException& e) {
        // A script error is an outcome of the called function, not a fault of the call: the text
        // goes to the listener and fault is left alone, with only the status showing failure.
        printException(e);
        r.status = FPS_FAIL;
        // The function may have stored a result before it threw, so the value is released in each
        // handler.
        r.result.Free();
    } catch (const MaxSDK::Util::OutOfRangeException& e) {
        ScriptListener::instance().puts(e.what());
        ScriptListener::instance().puts(u"\n");
        r.status = FPS_FAIL;
        r.result.Free();
    } catch (const std::exception& e) {
        // Here the fault is set and the message kept for the caller, and nothing goes to the
        // listener.
        r.fault = ScriptCallFault::Exception;
        r.message = e.what();
        r.status = FPS_FAIL;
        r.result.Free();
    } catch (...) {
        r.fault = ScriptCallFault::Exception;
        r.message = "an exception of unknown type";
        r.status = FPS_FAIL;
        r.result.Free();
    }
    return r;
}

// Shorter form for callers that need only a status: every fault becomes FPS_FAIL and its message
// is dropped. The result is overwritten even when the call fails.
FPStatus callPublished(Animatable* object, const MCHAR* interfaceName, const MCHAR* functionName,
                       const std::vector<ScriptArg>& args, FPValue& result) {
    ScriptCallResult r = callPublished(object, interfaceName, functionName, args);
    result = std::move(r.result);
    return r.fault == ScriptCallFault::None ? r.status : FPS_FAIL;
}

} // namespace KovaHost
