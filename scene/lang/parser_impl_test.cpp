/*
 * Checks the parser at two levels: some tests build syntax trees by hand and give them to
 * adoptProgram, others send scene texts and files through reader, grammar, reference resolution
 * and merge. Small callback classes turn the parser's enumerations into lists of names, so a test
 * compares both content and order. Parses made with one parser build on each other: the time set
 * before a parse decides whether a repeated property gains a key or has its value replaced.
 * Several tests parse again after a removal or merge so that released records and nodes are
 * reused, which would expose a pointer that still leads to them.
 */
#include "scene/lang/parser_impl.h"

#include "scene/lang/object_callback.h"
#include "scene/lang/testing/scene_files.h"
#include "scene/lang/value.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

// Builds the programs a parse would hand over, from the parser's own pools.
class ProgramBuilder {
public:
    // The nodes come from this parser's pools, so the finished program has to be adopted by the
    // same parser, which must outlive the builder.
    explicit ProgramBuilder(ParserImpl& parser) : m_pools(parser.nodePools()) {}

    // Starts an object that the following number() and reference() calls fill. The program is
    // created on the first call, so take() without any object() returns null.
    ProgramBuilder& object(const char* type, const char* name) {
        if (!m_program) {
            m_program = new ProgramAST();
        }
        m_object = m_pools.newObject();
        m_object->type = CharString(type);
        m_object->name = CharString(name);
        // Later properties go to the node that addObject returns, as that is the one the program
        // holds.
        m_object = m_program->addObject(m_object, 0.0, 0.0);
        return *this;
    }
    // Adds a constant to the current object, so object() must have been called before. The place
    // s.kv and the line are what error records show later.
    ProgramBuilder& number(const char* name, double v, int line = 1) {
        add(m_pools.newProperty(CharString(name), m_pools.newNumber(v), CharString("s.kv"), line));
        return *this;
    }
    // name = object.property, bound as the decoration pass binds it.
    ProgramBuilder& reference(const char* name, const char* object, const char* property) {
        // The target has to be defined earlier in the same program. For a name that is not there,
        // such as "gone", resolved stays null, and the tests use this to get an expression that
        // fails.
        auto* ref = new PropertyReferenceAST(CharString(object), CharString(property));
        PropertyAST* p = m_pools.newProperty(CharString(name), ref, CharString("s.kv"), 7);
        add(p);
        if (ObjectAST* target = m_program->findObject(object)) {
            ref->resolved = target->findProperty(CharString(property));
            if (ref->resolved) {
                // Binding has two sides: the reference points to the target's node, and the target
                // lists the referring object and property. Removal and setValue have to undo both.
                ref->resolved->addReferrer(m_object, p);
            }
        }
        return *this;
    }
    // Hands the program over to the caller and forgets it, so the builder can start another one.
    // After this, object() must come before any further number() or reference().
    ProgramAST* take() {
        ProgramAST* p = m_program;
        m_program = nullptr;
        return p;
    }

private:
    void add(PropertyAST* p) { m_object->addProperty(p, 0.0, 0.0); }

    NodePoolSet& m_pools;
    ProgramAST* m_program = nullptr;
    ObjectAST* m_object = nullptr;
};

class Collect final : public EnumObjCallback {
public:
    explicit Collect(int stopAfter = -1) : m_stopAfter(stopAfter) {}
    int onObject(Object* object) override {
        names.push_back(object->getName());
        // Zero ends the walk. With stopAfter 2 the first call returns 1 and the second 0; the
        // default of -1 never equals a size, so the walk runs to its end.
        return int(names.size()) != m_stopAfter;
    }
    std::vector<std::string> names;

private:
    int m_stopAfter;
};

class CollectProperties final : public EnumPropCallback {
public:
    int onProperty(Property* property) override {
        names.push_back(property->getName());
        return 1;
    }
    std::vector<std::string> names;
};

class CollectReferrers final : public EnumReferrerCallback {
public:
    int onReferrer(Object* object, Property* property) override {
        names.push_back(std::string(object->getName()) + "." + property->getName());
        return 1;
    }
    std::vector<std::string> names;
};

// Names in the order of the walk. As the tests below show, mode 0 gives the live objects, mode 1
// those that the last parse added and mode 2 those that it extended.
std::vector<std::string> objectsOf(ParserImpl& parser, int mode) {
    Collect c;
    parser.enumerateObjects(&c, mode);
    return c.names;
}

std::vector<std::string> propertiesOf(Object* object) {
    CollectProperties c;
    object->enumerateProperties(&c);
    return c.names;
}

using Names = std::vector<std::string>;

TEST(ParserImpl, ANewParserIsEmpty) {
    ParserImpl parser;
    EXPECT_EQ(parser.getObjectCount(), 0);
    EXPECT_EQ(parser.findObject("a"), nullptr);
    EXPECT_EQ(parser.removeObject("a"), 0);
    EXPECT_EQ(parser.renameObject("a", "b"), 0);
    Collect c;
    EXPECT_EQ(parser.enumerateObjects(&c, 0), 0);
    EXPECT_EQ(parser.getLastError().line, 0);
}

TEST(ParserImpl, TheFirstProgramKeepsTheOrderOfDefinition) {
    ParserImpl parser;
    ProgramBuilder b(parser);
    b.object("Node", "a").number("p", 1).number("q", 2).object("Mesh", "b").object("Node", "c");
    ASSERT_EQ(parser.adoptProgram(b.take(), nullptr, nullptr), 1);

    EXPECT_EQ(parser.getObjectCount(), 3);
    EXPECT_EQ(objectsOf(parser, 0), (Names{"a", "b", "c"}));
    // After a first parse modes 0 and 1 agree, because every object is new.
    EXPECT_EQ(objectsOf(parser, 1), (Names{"a", "b", "c"}));
    Object* a = parser.findObject("a");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->getType(), "Node");
    EXPECT_EQ(a->getPropertyCount(), 2);
    EXPECT_EQ(propertiesOf(a), (Names{"p", "q"}));
    // Property names are compared with case: "P" does not find "p".
    EXPECT_EQ(a->findProperty("P"), nullptr);
    ASSERT_NE(a->findProperty("q"), nullptr);
    EXPECT_STREQ(a->findProperty("q")->getName(), "q");
    Object* b2 = parser.findObject("b");
    EXPECT_EQ(b2->getPropertyCount(), 0);
    EXPECT_EQ(propertiesOf(b2), Names{});
    EXPECT_EQ(b2->findProperty("p"), nullptr);
}

// Merges d, a and e into a program of a and b. Only a exists already, so it is extended while d
// and e are appended; the record pointers taken before the merge must still be the ones found
// after it.
TEST(ParserImpl, ALaterProgramExtendsObjectsAndAppendsNewOnes) {
    ParserImpl parser;
    ProgramBuilder first(parser);
    first.object("Node", "a").number("p", 1).object("Node", "b").number("p", 5);
    parser.adoptProgram(first.take(), nullptr, nullptr);
    Object* a = parser.findObject("a");
    Property* p = a->findProperty("p");

    // The next definitions stand at time 1.
    parser.reader().startParseTime(0, 1.0);
    ProgramBuilder second(parser);
    second.object("Node", "d").number("x", 0).object("Node", "a").number("p", 2).number("q", 3);
    second.object("Node", "e");
    parser.adoptProgram(second.take(), nullptr, nullptr);

    EXPECT_EQ(parser.getObjectCount(), 4);
    EXPECT_EQ(parser.findObject("a"), a);
    EXPECT_EQ(a->findProperty("p"), p); // only further keys: the record stays
    // A property that a merge adds is listed before the older ones, unlike the order within a
    // first program.
    EXPECT_EQ(propertiesOf(a), (Names{"q", "p"}));
    EXPECT_EQ(objectsOf(parser, 2), Names{"a"});
    // Mode 1 leaves a out although the second program defines it, since a got no new record.
    EXPECT_EQ(objectsOf(parser, 1), (Names{"d", "e"}));
    EXPECT_EQ(objectsOf(parser, 0), (Names{"a", "b", "d", "e"}));

    // p was 1 at time 0 and became 2 at time 1, which makes two keys. An index outside 0 to 1
    // yields the time 0.0 and not an error.
    ASSERT_EQ(p->getKeyCount(), 2);
    EXPECT_EQ(p->getKeyTime(0), 0.0);
    EXPECT_EQ(p->getKeyTime(1), 1.0);
    EXPECT_EQ(p->getKeyTime(2), 0.0);
    EXPECT_EQ(p->getKeyTime(-1), 0.0);
    // A property defined once holds a plain value without keys, even when its definition stands at
    // time 1.
    EXPECT_EQ(a->findProperty("q")->getKeyCount(), 0);
}

// Follows the object table and the two record pools through a removal and the next parse.
TEST(ParserImpl, RemovingAMiddleObjectLeavesAGapThatLaterParsesClose) {
    ParserImpl parser;
    ProgramBuilder first(parser);
    first.object("Node", "a").number("p", 1).object("Node", "b").number("p", 2).number("q", 3);
    first.object("Node", "c");
    parser.adoptProgram(first.take(), nullptr, nullptr);
    // One property of a and two of b; after b is removed only a's p is left, so the count falls
    // from 3 to 1.
    EXPECT_EQ(parser.propertyRecordsInUse(), 3);

    EXPECT_EQ(parser.removeObject("b"), 1);
    EXPECT_EQ(parser.removeObject("b"), 0);
    EXPECT_EQ(parser.getObjectCount(), 2);
    EXPECT_EQ(parser.findObject("b"), nullptr);
    EXPECT_EQ(objectsOf(parser, 0), (Names{"a", "c"}));
    EXPECT_EQ(parser.objectRecordsInUse(), 2);
    EXPECT_EQ(parser.propertyRecordsInUse(), 1);

    ProgramBuilder second(parser);
    second.object("Node", "e").number("r", 1).object("Node", "b");
    parser.adoptProgram(second.take(), nullptr, nullptr);
    EXPECT_EQ(parser.getObjectCount(), 4);
    // The parse after the removal has closed the gap: four entries for a, c, e and b, and none
    // counted as removed.
    EXPECT_EQ(parser.removedCount(), 0);
    EXPECT_EQ(parser.objectEntryCount(), 4);
    // The second b is a new object, so it stands at the end and not in the place of the removed
    // one.
    EXPECT_EQ(objectsOf(parser, 0), (Names{"a", "c", "e", "b"}));
    EXPECT_EQ(objectsOf(parser, 1), (Names{"e", "b"}));
    // The freed records were reused, clean.
    Object* b = parser.findObject("b");
    EXPECT_EQ(b->getPropertyCount(), 0);
    EXPECT_EQ(b->getLastError().message.ptr(), nullptr);
}

TEST(ParserImpl, EnumerationStopsAfterTheFirstZero) {
    ParserImpl parser;
    ProgramBuilder b(parser);
    b.object("Node", "a").object("Node", "b").object("Node", "c");
    parser.adoptProgram(b.take(), nullptr, nullptr);
    struct Case {
        int stopAfter;
        int calls;
    } cases[] = {{1, 1}, {2, 2}, {-1, 3}};
    for (const Case& c : cases) {
        Collect collect(c.stopAfter);
        // The result is the number of calls, including the one that returned 0: stopping at the
        // second of three objects gives 2.
        EXPECT_EQ(parser.enumerateObjects(&collect, 0), c.calls) << c.stopAfter;
    }
}

// Sets up references in both directions around a: a.w reads c.z, and b.y reads a.x. Removing a
// must therefore clear its entry among the referrers of c.z and unbind b.y, while b.v, which also
// reads c.z, stays as it is.
TEST(ParserImpl, ARemovedObjectLeavesNoBindingsBehind) {
    ParserImpl parser;
    ProgramBuilder b(parser);
    b.object("Node", "c").number("z", 4);
    b.object("Node", "a").number("x", 1).reference("w", "c", "z");
    b.object("Node", "b").reference("y", "a", "x").reference("v", "c", "z");
    parser.adoptProgram(b.take(), nullptr, nullptr);
    // A later parse extends a, so a stands among the touched objects.
    ProgramBuilder second(parser);
    second.object("Node", "a").number("u", 1);
    parser.adoptProgram(second.take(), nullptr, nullptr);
    ASSERT_EQ(parser.touchedObjects().count(), 1);

    Property* z = parser.findObject("c")->findProperty("z");
    CollectReferrers before;
    EXPECT_EQ(z->enumerateReferrers(&before), 2);
    // Referrers are listed latest first: b.v was bound after a.w.
    EXPECT_EQ(before.names, (Names{"b.v", "a.w"}));
    Property* y = parser.findObject("b")->findProperty("y");
    // Goes through the record to the node, because the public interface does not show whether a
    // reference is bound. The cast fits only since y was built by reference().
    auto* yRef = static_cast<PropertyReferenceAST*>(static_cast<PropertyImpl*>(y)->node->value);
    ASSERT_NE(yRef->resolved, nullptr);

    ASSERT_EQ(parser.removeObject("a"), 1);
    // The list of extended objects holds node pointers, so a must leave it before its node goes
    // back to the pool.
    EXPECT_EQ(parser.touchedObjects().count(), 0);
    EXPECT_EQ(objectsOf(parser, 2), Names{});
    CollectReferrers after;
    EXPECT_EQ(z->enumerateReferrers(&after), 1);
    EXPECT_EQ(after.names, Names{"b.v"});
    // A binding left in place would now lead to a released node, and the third program below could
    // put another property there.
    EXPECT_EQ(yRef->resolved, nullptr);

    // The freed nodes are reused by the next parse; nothing of b or c reaches them.
    ProgramBuilder third(parser);
    third.object("Node", "n").number("x", 9).number("w", 9).number("u", 9);
    parser.adoptProgram(third.take(), nullptr, nullptr);
    EXPECT_EQ(yRef->resolved, nullptr);
    CollectReferrers last;
    // Still only b.v. A leftover entry for a.w would show up here as a second referrer.
    EXPECT_EQ(z->enumerateReferrers(&last), 1);
}

// The steps share one parser, so each expected list starts from the one before unless replace is
// set.
TEST(ParserImpl, SetIncludePathsCutsAtSemicolons) {
    struct Step {
        const char* list;
        int replace;
        Names expected;
    };
    // An empty part between two semicolons counts as a folder, but a semicolon at the end adds
    // none: "a;;b" gives three entries and "a;" one. Null and the empty text append nothing, and
    // the empty text with replace clears the list.
    const Step steps[] = {
        {"a;;b", 1, {"a", "", "b"}},
        {"a;", 0, {"a", "", "b", "a"}},
        {nullptr, 0, {"a", "", "b", "a"}},
        {"", 0, {"a", "", "b", "a"}},
        {"", 1, {}},
        {"x", 1, {"x"}},
    };
    ParserImpl parser;
    for (const Step& s : steps) {
        parser.setIncludePaths(s.list, s.replace);
        Names got;
        for (const CharString& folder : parser.reader().includeFolders()) {
            got.push_back(folder.c_str());
        }
        EXPECT_EQ(got, s.expected) << (s.list ? s.list : "null");
    }
    parser.reset();
    // The include folders are settings and not part of the program, so reset leaves the single "x"
    // in place.
    EXPECT_EQ(parser.reader().includeFolders().count(), 1);
}

TEST(ParserImpl, RenameAndResetKeepWhatTheyShould) {
    ParserImpl parser;
    // Set before the program exists, to show after the reset that the time belongs to the settings
    // that survive it.
    parser.setTime(1, 2.5);
    ProgramBuilder b(parser);
    b.object("Node", "a").number("p", 1);
    parser.adoptProgram(b.take(), nullptr, nullptr);
    Object* a = parser.findObject("a");
    EXPECT_EQ(parser.renameObject("a", "z"), 1);
    EXPECT_EQ(parser.findObject("a"), nullptr);
    // A rename keeps the record and changes only the name under which it is found, so pointers
    // held by callers remain good.
    EXPECT_EQ(parser.findObject("z"), a);
    EXPECT_STREQ(a->getName(), "z");

    parser.reset();
    EXPECT_EQ(parser.getObjectCount(), 0);
    EXPECT_EQ(parser.findObject("z"), nullptr);
    // Reset takes back the records of objects and properties, so pointers to them must not be used
    // afterwards.
    EXPECT_EQ(parser.objectRecordsInUse(), 0);
    EXPECT_EQ(parser.propertyRecordsInUse(), 0);
    EXPECT_EQ(parser.fractionalTime(), 1);
    EXPECT_EQ(parser.time(), 2.5);
    // A parse after reset starts a program again.
    ProgramBuilder again(parser);
    again.object("Node", "a");
    parser.adoptProgram(again.take(), nullptr, nullptr);
    EXPECT_EQ(objectsOf(parser, 0), Names{"a"});
}

class ExcludeAndRename final : public ObjectCallback {
public:
    // Writing through name renames the object, and returning 0 marks it as excluded. An excluded
    // object stays in the parser and can still be found.
    int onObject(const CharString*, CharString* name, Object* object) override {
        seen.push_back(object);
        if (*name == CharString("b")) {
            *name = CharString("bb");
        }
        return *name == CharString("a") ? 0 : 1;
    }
    std::vector<Object*> seen;
};

TEST(ParserImpl, TheCallbackSeesEveryNewObjectWithItsRecord) {
    ParserImpl parser;
    ProgramBuilder b(parser);
    b.object("Node", "a").object("Node", "b");
    ExcludeAndRename callback;
    parser.adoptProgram(b.take(), &callback, nullptr);
    ASSERT_EQ(callback.seen.size(), 2u);
    // The first parse walks from the last defined object back.
    EXPECT_STREQ(callback.seen[0]->getName(), "bb");
    // The callback gets the same record that findObject returns later, so the record has to exist
    // before the callback runs.
    EXPECT_EQ(callback.seen[1], parser.findObject("a"));
    EXPECT_EQ(parser.findObject("a")->isExcluded(), 1);
    EXPECT_EQ(parser.findObject("bb")->isExcluded(), 0);
    EXPECT_EQ(parser.findObject("b"), nullptr);
}

// A reference left unbound fails like any failing expression.
TEST(PropertyImpl, AFailedEvaluationNamesThePropertyAndItsPlace) {
    ParserImpl parser;
    ProgramBuilder b(parser);
    b.object("Node", "a").reference("broken", "gone", "x").number("n", 1);
    parser.adoptProgram(b.take(), nullptr, nullptr);
    Object* a = parser.findObject("a");
    Property* broken = a->findProperty("broken");
    // Starts with a value other than the default, so that a failed evaluation writing to its
    // output would be noticed.
    Value out(5.0);
    EXPECT_EQ(broken->evaluate(out, 0.0, 0), 0);
    EXPECT_EQ(out.getNumber(), 5.0);
    SourceLocation error = broken->getLastError();
    EXPECT_STREQ(error.fileName.c_str(), "s.kv");
    EXPECT_EQ(error.line, 7);
    // rfind with position 0 can only match at the start, so this compares the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(std::string(error.message.c_str()).rfind("Property \"broken\": ", 0), 0u)
        << error.message.c_str();

    // A name that is not there returns 0 but leaves no message, while a property that fails passes
    // its own error on to the object. Callers can tell the two apart by the message.
    EXPECT_EQ(a->evaluateProperty("missing", out, 0.0), 0);
    EXPECT_EQ(a->getLastError().message.ptr(), nullptr);
    EXPECT_EQ(a->evaluateProperty("broken", out, 0.0), 0);
    EXPECT_STREQ(a->getLastError().message.c_str(), error.message.c_str());
    EXPECT_EQ(a->getLastError().line, 7);
}

TEST(PropertyImpl, RecordsLetGoOfTheirErrorsWhenGivenBackAndAtReset) {
    // A record's error shares strings with the caller's copy: given back, a record drops them
    // and comes back cleared; at reset every record drops them once, and the caller's copy
    // still reads.
    ParserImpl parser;
    ProgramBuilder b(parser);
    b.object("Node", "a").reference("broken", "gone", "x");
    parser.adoptProgram(b.take(), nullptr, nullptr);
    Property* broken = parser.findObject("a")->findProperty("broken");
    Value out;
    ASSERT_EQ(broken->evaluate(out, 0.0, 0), 0);
    const SourceLocation first = broken->getLastError();
    // The two owners are the record and this copy. The count shows when the record lets go: after
    // the removal only the copy is left.
    EXPECT_EQ(first.message.shareCount(), 2);

    ASSERT_EQ(parser.removeObject("a"), 1);
    EXPECT_EQ(first.message.shareCount(), 1);
    ProgramBuilder second(parser);
    second.object("Node", "b").reference("again", "gone", "y");
    parser.adoptProgram(second.take(), nullptr, nullptr);
    Property* again = parser.findObject("b")->findProperty("again");
    ASSERT_EQ(again, broken); // the record given back last is reused first
    EXPECT_EQ(again->getLastError().message.ptr(), nullptr);
    EXPECT_EQ(again->getLastError().line, 0);

    ASSERT_EQ(again->evaluate(out, 0.0, 0), 0);
    const SourceLocation held = again->getLastError();
    EXPECT_EQ(held.message.shareCount(), 2);
    EXPECT_EQ(held.fileName.shareCount(), 3); // the node, the record and this copy
    // Reset releases both the node and the record, so the file name falls from three owners to the
    // one held here.
    parser.reset();
    EXPECT_EQ(held.message.shareCount(), 1);
    EXPECT_EQ(held.fileName.shareCount(), 1);
    EXPECT_STREQ(held.fileName.c_str(), "s.kv");
    EXPECT_EQ(std::string(held.message.c_str()).rfind("Property \"again\": ", 0), 0u);
    EXPECT_EQ(std::string(first.message.c_str()).rfind("Property \"broken\": ", 0), 0u);
}

// Covers a keyed property and a property that is a reference, since setValue has to drop the keys
// of the one and the binding of the other.
TEST(PropertyImpl, SetValueReplacesTheValue) {
    ParserImpl parser;
    ProgramBuilder b(parser);
    b.object("Node", "a").number("p", 1).object("Node", "b").reference("r", "a", "p");
    parser.adoptProgram(b.take(), nullptr, nullptr);
    parser.reader().startParseTime(0, 1.0);
    ProgramBuilder keys(parser);
    // The same property at time 1 adds a second key to p, so that setValue has keys to remove.
    keys.object("Node", "a").number("p", 2);
    parser.adoptProgram(keys.take(), nullptr, nullptr);

    Property* p = parser.findObject("a")->findProperty("p");
    Property* r = parser.findObject("b")->findProperty("r");
    ASSERT_EQ(p->getKeyCount(), 2);
    EXPECT_EQ(p->setValue(Value(3.0)), 1);
    EXPECT_EQ(p->getKeyCount(), 0);
    EXPECT_EQ(p->getKeyTime(0), 0.0);
    // A plain number has no elements to count, which is reported as -1 and not as 0.
    EXPECT_EQ(p->getElementCount(0.0), -1);

    // The replaced reference no longer lists r among p's referrers.
    CollectReferrers referrers;
    EXPECT_EQ(p->enumerateReferrers(&referrers), 1);
    // Replacing the reference by a constant must also take r out of p's referrers, which go from
    // one to none.
    EXPECT_EQ(r->setValue(Value(1.0, 2.0, 3.0)), 1);
    CollectReferrers none;
    EXPECT_EQ(p->enumerateReferrers(&none), 0);

    // A text is refused with 0, yet the 3.0 set before does not stay: p then evaluates
    // successfully to a value of type UNKNOWN.
    EXPECT_EQ(p->setValue(Value(CharString("text"))), 0);
    EXPECT_EQ(p->getElementCount(0.0), -1);
    EXPECT_EQ(p->getKeyCount(), 0);
    Value out(1.0);
    EXPECT_EQ(p->evaluate(out, 0.0, 0), 1);
    EXPECT_EQ(out.getType(), ValueType::UNKNOWN);
}

// --- through the grammar -------------------------------------------------------------------

// Parses scene texts into one parser; the texts live as long as the parser needs them.
class TextParser {
public:
    int parse(const char* text, ObjectCallback* callback = nullptr, const char* affix = nullptr,
              int affixAfterName = 0) {
        // Each text has an allocation of its own, so its address, which is what the parser gets,
        // does not change when the vector grows.
        m_texts.push_back(std::make_unique<CharString>(text));
        return parser.parseText(m_texts.back().get(), nullptr, callback, affix, affixAfterName);
    }
    // Returns -12345.0 when the object is missing or the evaluation fails, a value that no scene
    // here produces. A test can so expect a failure with the same comparison as a number.
    double number(const char* object, const char* property, double time = 0.0) {
        Object* o = parser.findObject(object);
        Value out;
        if (!o || !o->evaluateProperty(property, out, time)) {
            return -12345.0;
        }
        return out.getNumber();
    }
    // The object and the property must both exist, as the lookups are not checked.
    Names referrers(const char* object, const char* property) {
        CollectReferrers c;
        parser.findObject(object)->findProperty(property)->enumerateReferrers(&c);
        return c.names;
    }

    ParserImpl parser;

private:
    std::vector<std::unique_ptr<CharString>> m_texts;
};

// The text refers to b before b is defined, which works because references are bound only after
// the whole text has been read.
TEST(ParserPipeline, AFirstParseBuildsRecordsInTheOrderOfDefinition) {
    TextParser t;
    ASSERT_EQ(t.parse("Node a { p = 1; q = b.r * 2; }\n"
                      "Mesh b { r = 3; }\n"
                      "Node c { s = a.q + b.r; o = b; }\n"),
              1)
        << t.parser.getLastError().message.c_str();
    EXPECT_EQ(objectsOf(t.parser, 0), (Names{"a", "b", "c"}));
    EXPECT_EQ(propertiesOf(t.parser.findObject("a")), (Names{"p", "q"}));
    // b.r is 3, so a.q is 3 * 2 = 6 and c.s is 6 + 3 = 9.
    EXPECT_EQ(t.number("a", "q"), 6.0);
    EXPECT_EQ(t.number("c", "s"), 9.0);
    // Latest first again: c.s stands further down in the text than a.q.
    EXPECT_EQ(t.referrers("b", "r"), (Names{"c.s", "a.q"}));
    Value o;
    ASSERT_EQ(t.parser.findObject("c")->evaluateProperty("o", o, 0.0), 1);
    // A bare object name is a reference to the object itself and evaluates to a value of type
    // OBJECT.
    EXPECT_EQ(o.getType(), ValueType::OBJECT);
}

// Runs each failing text both as a first parse and after a good one, because the program to be
// released stands alone in the first case and beside a living one in the second.
TEST(ParserPipeline, FailuresLeaveTheParserAsItWas) {
    struct Case {
        const char* text;
        // Null accepts any message, as long as there is one. It is used for the syntax error,
        // whose wording comes from the grammar.
        const char* message;
        bool lineZero;
    } cases[] = {
        {"Node b { y = nowhere.p; }", "Could not find nowhere object.", true},
        {"Node b { y = a.nothing; } Node a { x = 1; }",
         "Could not find nothing property of object a", true},
        {"Node b { y = ; }", nullptr, false},
    };
    for (const Case& c : cases) {
        // As a first parse: nothing is left. An earlier failure's file is not named.
        TextParser first;
        EXPECT_EQ(first.parser.parseFile("/nowhere/missing.kvscene", nullptr, nullptr), 0);
        EXPECT_EQ(first.parse(c.text), 0) << c.text;
        SourceLocation error = first.parser.getLastError();
        if (c.message) {
            EXPECT_STREQ(error.message.c_str(), c.message);
        } else {
            EXPECT_NE(error.message.ptr(), nullptr);
        }
        EXPECT_EQ(error.line == 0, c.lineZero) << c.text;
        // Text parsed from memory has no file, so the error names this fixed source instead.
        EXPECT_STREQ(error.fileName.c_str(), "RAM Buffer");
        EXPECT_EQ(first.parser.getObjectCount(), 0);
        EXPECT_EQ(first.parser.program(), nullptr);
        EXPECT_EQ(first.parser.findObject("b"), nullptr);

        // After a successful one: the earlier objects stay untouched.
        TextParser later;
        ASSERT_EQ(later.parse("Node a { x = 1; } Node b { z = a.x; }"), 1);
        Property* z = later.parser.findObject("b")->findProperty("z");
        EXPECT_EQ(later.parse(c.text), 0) << c.text;
        EXPECT_EQ(later.parser.getObjectCount(), 2);
        // The failing texts define b as well. Comparing the record, the property count, the value
        // and the referrers shows that nothing of the rejected b reached the one in the program.
        EXPECT_EQ(later.parser.findObject("b")->findProperty("z"), z);
        EXPECT_EQ(later.parser.findObject("b")->getPropertyCount(), 1);
        EXPECT_EQ(later.number("b", "z"), 1.0);
        EXPECT_EQ(later.referrers("a", "x"), Names{"b.z"});
    }
}

TEST(ParserPipeline, ALaterParseExtendsObjectsThroughTheMerge) {
    TextParser t;
    ASSERT_EQ(t.parse("Node a { p = 1; } Node b { r = 2; }"), 1);
    Object* a = t.parser.findObject("a");
    Property* p = a->findProperty("p");
    t.parser.setTime(0, 1.0);
    ASSERT_EQ(t.parse("Node d { x = 0; } Node a { p = 3; q = 4; }"), 1);
    EXPECT_EQ(t.parser.getObjectCount(), 3);
    EXPECT_EQ(t.parser.findObject("a"), a);
    EXPECT_EQ(a->findProperty("p"), p);
    EXPECT_EQ(propertiesOf(a), (Names{"q", "p"}));
    EXPECT_EQ(objectsOf(t.parser, 2), Names{"a"});
    EXPECT_EQ(objectsOf(t.parser, 1), Names{"d"});
    ASSERT_EQ(p->getKeyCount(), 2);
    // p has the keys 1 at time 0 and 3 at time 1, so halfway it is 2.
    EXPECT_EQ(t.number("a", "p", 0.5), 2.0);
    // q was defined once, at time 1, and has no keys, so it is 4 at time 0 as well.
    EXPECT_EQ(t.number("a", "q"), 4.0);
}

// Thousands of included files, each with an encoded list, parse and evaluate under a limit of
// 256 descriptors (in a child process, which the limit binds alone).
TEST(ParserPipeline, ThousandsOfIncludesUnderADescriptorLimit) {
    sceneTesting::TempFolder folder;
    // Far more files than the 256 descriptors allowed below, so the parse cannot succeed with one
    // descriptor kept open per file.
    constexpr int kFiles = 3000;
    std::string lines;
    for (int i = 0; i < kFiles; ++i) {
        char text[96];
        // One little-endian int32 in hex: i's low byte, then zeros.
        std::snprintf(text, sizeof text, "Node o%d { v = ListIntHex(\"%02X000000\"); }\n", i,
                      i % 256);
        const std::string name = std::string("inc").append(std::to_string(i)).append(".kv");
        folder.write(name, text);
        lines += "#include \"" + name + "\"\n";
    }
    const std::string top = folder.write("top.kvscene", lines);
    // Output still in the buffers would be copied into the child, so it is written out before the
    // fork.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Ends a child that hangs by a signal after 120 seconds. The parent then sees that it did
        // not exit normally and fails instead of waiting on.
        alarm(120);
        const rlimit limit{256, 256};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            // The exit codes tell the parent what went wrong: 100 for the limit, 1 for the parse,
            // 2 for a wrong value. _exit also keeps the child from running the exit handlers it
            // inherited from the test program.
            _exit(100);
        }
        ParserImpl parser;
        if (!parser.parseFile(top.c_str(), nullptr, nullptr)) {
            std::fprintf(stderr, "%s\n", parser.getLastError().message.c_str());
            _exit(1);
        }
        for (int i = 0; i < kFiles; ++i) {
            Object* o = parser.findObject(std::string("o").append(std::to_string(i)).c_str());
            Value v;
            // The lists are evaluated while the limit is still in force, so reading them back must
            // get by with few descriptors too. For i = 300 the low byte is 300 % 256 = 44, written
            // as 2C000000, and the list must hold 44.
            if (!o || !o->evaluateProperty("v", v, 0.0) || v.getType() != ValueType::LISTINT ||
                v.getListInt().count() != 1 || v.getListInt()[0] != i % 256) {
                _exit(2);
            }
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A failing include directive names its file and line whether it stands on the first line (the
// failure comes with the source's first character) or further down (the grammar meets it).
TEST(ParserPipeline, IncludeFailuresNameTheirPlace) {
    sceneTesting::TempFolder folder;
    const struct {
        const char* directive;
        const char* message; // after the folder
    } cases[] = {
        {"#include \"top.kvscene\"", "Circular include of \"%s/top.kvscene\""},
        {"#include \"none.kvscene\"", "No file \"%s/none.kvscene\" exists"},
        {"#include \"unterminated", "Syntax error in preprocessor directive \"#include "
                                    "\"unterminated\""},
    };
    for (const auto& c : cases) {
        for (const bool firstLine : {true, false}) {
            SCOPED_TRACE(std::string(c.directive) + (firstLine ? " first" : " later"));
            // Rewrites the top file for each case under the same name, so that the first directive
            // includes the very file it stands in.
            const std::string top =
                folder.write("top.kvscene", std::string(firstLine ? "" : "Node a { p = 1; }\n") +
                                                c.directive + "\nNode b { q = 2; }\n");
            char message[512];
            // The third message has no placeholder; the additional argument is then ignored.
            std::snprintf(message, sizeof message, c.message, folder.path().c_str());
            ParserImpl parser;
            // An earlier failure leaves another name behind.
            EXPECT_EQ(parser.parseFile("/nowhere/missing.kvscene", nullptr, nullptr), 0);
            EXPECT_EQ(parser.parseFile(top.c_str(), nullptr, nullptr), 0);
            const SourceLocation error = parser.getLastError();
            EXPECT_STREQ(error.message.c_str(), message);
            EXPECT_STREQ(error.fileName.c_str(), top.c_str());
            EXPECT_EQ(error.line, firstLine ? 2 : 3);
        }
    }
}

// Keys merged in out of time order evaluate as the same keys written in one file, whether or
// not something (an element count) sorted the chain first.
TEST(ParserPipeline, KeysMergedOutOfOrderEvaluateByTime) {
    struct Merge {
        double time;
        const char* value;
    };
    // The first sequence adds an earlier key after a later one. The other two add the same three
    // keys with the middle time last or in between, so the new key has to find its place at the
    // front as well as inside the chain.
    const std::vector<std::vector<Merge>> sequences = {
        {{2, "10"}, {1, "20"}},
        {{2, "10"}, {1, "20"}, {1.5, "40"}},
        {{2, "10"}, {1.5, "40"}, {1, "20"}},
    };
    // Takes in the key times, points between them and one point on either side of the whole range.
    const double times[] = {0.5, 1, 1.25, 1.5, 1.75, 2, 3};
    for (const auto& merges : sequences) {
        std::vector<std::pair<double, const char*>> keys;
        for (const Merge& m : merges) {
            keys.emplace_back(m.time, m.value);
        }
        // Brings the keys into the order in which one would write them in a file. The times differ
        // within a sequence, so the text pointers never decide the order.
        std::sort(keys.begin(), keys.end());
        // For the first sequence this builds interpolate((1.000000, 20), (2.000000, 10)), the
        // reference that the merged keys are compared with.
        std::string oneFile = "Node a { p = interpolate(";
        for (size_t i = 0; i < keys.size(); ++i) {
            oneFile +=
                (i ? ", (" : "(") + std::to_string(keys[i].first) + ", " + keys[i].second + ")";
        }
        oneFile += "); }";
        TextParser reference;
        ASSERT_EQ(reference.parse(oneFile.c_str()), 1);
        for (const bool countFirst : {false, true}) {
            SCOPED_TRACE(countFirst ? "element count first" : "no element count");
            TextParser t;
            for (const Merge& m : merges) {
                // Each parse stands at its own time and so adds one key to a.p, in the order of
                // the sequence and not of time.
                t.parser.setTime(0, m.time);
                ASSERT_EQ(t.parse(("Node a { p = " + std::string(m.value) + "; }").c_str()), 1);
            }
            Property* p = t.parser.findObject("a")->findProperty("p");
            ASSERT_EQ(p->getKeyCount(), int(keys.size()));
            if (countFirst) {
                // Called for its effect on the chain: a later evaluation must give the same values
                // whether or not this call came first.
                EXPECT_EQ(p->getElementCount(0.0), -1);
            }
            for (const double time : times) {
                EXPECT_EQ(t.number("a", "p", time), reference.number("a", "p", time))
                    << "at " << time << " after " << merges.size() << " parses";
            }
        }
    }
}

// Removing objects from the callback of a walk over the objects the last parse extended: every
// remaining object is visited once, a removed one never.
TEST(ParserPipeline, RemovalsFromTheExtendedObjectsWalk) {
    // Records its visits and, at a chosen one, removes objects from inside the walk. The name is
    // copied first, because removing the current object releases the record it was read from.
    class RemoveWhileWalking final : public EnumObjCallback {
    public:
        RemoveWhileWalking(Parser& parser, int atVisit, std::vector<std::string> removals)
            : m_parser(parser), m_atVisit(atVisit), m_removals(std::move(removals)) {}
        int onObject(Object* object) override {
            const std::string name = object->getName();
            visited.push_back(name);
            if (m_atVisit < 0) {
                EXPECT_EQ(m_parser.removeObject(name.c_str()), 1);
            } else if (int(visited.size()) == m_atVisit) {
                for (const std::string& removal : m_removals) {
                    EXPECT_EQ(m_parser.removeObject(removal.c_str()), 1) << removal;
                }
            }
            return 1;
        }
        Names visited;

    private:
        Parser& m_parser;
        int m_atVisit;
        std::vector<std::string> m_removals;
    };
    // Each case gives the visit at which the removals happen, the names removed, the names the
    // walk should still reach and those left in the parser.
    struct Case {
        int atVisit; // -1: every object removes itself
        Names removals;
        Names visited;
        Names left;
    } cases[] = {
        {1, {"c"}, {"c", "b", "a"}, {"a", "b"}}, // the current one
        {1, {"b"}, {"c", "a"}, {"a", "c"}},      // a later one
        {2, {"c"}, {"c", "b", "a"}, {"a", "b"}}, // an earlier one
        {1, {"a", "b"}, {"c"}, {"c"}},           // every later one
        {2, {"b", "a", "c"}, {"c", "b"}, {}},    // all of them, the current among them
        {-1, {}, {"c", "b", "a"}, {}},           // each from its own callback
    };
    for (const Case& c : cases) {
        TextParser t;
        ASSERT_EQ(t.parse("Node a { } Node b { } Node c { }"), 1);
        t.parser.setTime(0, 1.0);
        // Extends all three objects, so each of them is in the walk. It runs against the order of
        // the text, which is why c comes first in every case.
        ASSERT_EQ(t.parse("Node a { x = 1; } Node b { x = 1; } Node c { x = 1; }"), 1);
        ASSERT_EQ(objectsOf(t.parser, 2), (Names{"c", "b", "a"}));
        RemoveWhileWalking walk(t.parser, c.atVisit, c.removals);
        // The count covers only objects that were really visited: when c removes a and b at the
        // first visit, the result is 1.
        EXPECT_EQ(t.parser.enumerateObjects(&walk, 2), int(c.visited.size()));
        EXPECT_EQ(walk.visited, c.visited);
        EXPECT_EQ(objectsOf(t.parser, 0), c.left);
        EXPECT_EQ(t.parser.getObjectCount(), int(c.left.size()));
        // Once the walk has ended, no entry of a removed object may remain in the list.
        EXPECT_EQ(t.parser.touchedObjects().count(), int(c.left.size()));
    }
}

// References made by a later parse to properties that the merge folds into existing ones end
// up bound to the nodes that stay, and the referrer records name the records that stay.
TEST(ParserPipeline, ReferencesOfAMergedParseNameTheNodesThatStay) {
    TextParser t;
    ASSERT_EQ(t.parse("Node a { x = 1; }"), 1);
    t.parser.setTime(0, 1.0);
    // The two references of b meet different fates of their targets: x is folded into the existing
    // a.x, so b.y must be pointed at that node, while w is new to a and lives on there.
    ASSERT_EQ(t.parse("Node a { x = 5; w = 7; } Node b { y = a.x; v = a.w * 2; }"), 1);
    // Churn the node pools: whatever the merge released is reused now.
    t.parser.setTime(0, 2.0);
    ASSERT_EQ(t.parse("Node c { x = 8; w = 9; y = 1; v = 2; }"), 1);

    EXPECT_EQ(t.number("b", "y", 1.0), 5.0);
    EXPECT_EQ(t.number("b", "y", 0.5), 3.0); // a.x is keyed: 1 at time 0, 5 at time 1
    // w is 7, so v is 7 * 2 = 14 even after the third parse has had its chance to reuse released
    // nodes.
    EXPECT_EQ(t.number("b", "v"), 14.0);
    EXPECT_EQ(t.referrers("a", "x"), Names{"b.y"});
    EXPECT_EQ(t.referrers("a", "w"), Names{"b.v"});

    // A property of the merged object that refers within the same parse.
    TextParser self;
    ASSERT_EQ(self.parse("Node a { x = 1; k = 2; }"), 1);
    self.parser.setTime(0, 1.0);
    ASSERT_EQ(self.parse("Node a { x = a.k + 1; k = 3; }"), 1);
    // At time 1 the reference a.k reads the key 3 added by the same parse, so x is 3 + 1 = 4.
    EXPECT_EQ(self.number("a", "x", 1.0), 4.0);
    EXPECT_EQ(self.referrers("a", "k"), Names{"a.x"});
    // Here a property refers to its own object, so the removal takes down both sides of one
    // binding at once.
    EXPECT_EQ(self.parser.removeObject("a"), 1);
    EXPECT_EQ(self.parser.getObjectCount(), 0);
}

TEST(ParserPipeline, AValueReplacedAtTheSameTimeDropsItsReferrerRecords) {
    TextParser t;
    // Both parses below run at the same time as this one, so they replace values and add no keys.
    ASSERT_EQ(t.parse("Node s { v = 1; } Node a { x = s.v; }"), 1);
    EXPECT_EQ(t.referrers("s", "v"), Names{"a.x"});
    // Same time: a.x is replaced, and the replacement refers to s.v again.
    ASSERT_EQ(t.parse("Node s { v = 2; } Node a { x = s.v + 1; }"), 1);
    EXPECT_EQ(t.referrers("s", "v"), Names{"a.x"});
    // s.v was replaced by 2, and the new expression makes 2 + 1 = 3. The referrers above name a.x
    // once, so the entry of the old value went with it.
    EXPECT_EQ(t.number("a", "x"), 3.0);
    ASSERT_EQ(t.parse("Node s { v = 2; } Node a { x = 0; }"), 1);
    EXPECT_EQ(t.referrers("s", "v"), Names{});
    EXPECT_EQ(t.number("a", "x"), 0.0);
}

TEST(ParserPipeline, RemovingAfterAMergeAndParsingAgain) {
    TextParser t;
    ASSERT_EQ(t.parse("Node a { x = 1; } Node b { y = 2; } Node c { z = 3; }"), 1);
    // d.u is bound to the b.y that the merge keeps, since b exists already and is only extended.
    ASSERT_EQ(t.parse("Node b { y = 4; } Node d { u = b.y; }"), 1);
    EXPECT_EQ(t.referrers("b", "y"), Names{"d.u"});
    ASSERT_EQ(t.parser.removeObject("b"), 1);
    EXPECT_EQ(t.parser.getObjectCount(), 3);
    EXPECT_EQ(objectsOf(t.parser, 0), (Names{"a", "c", "d"}));
    Value out;
    Object* d = t.parser.findObject("d");
    EXPECT_EQ(d->evaluateProperty("u", out, 0.0), 0);
    // An unbound reference still knows the names it was written with, so the message can say which
    // property of which object is gone.
    EXPECT_STREQ(d->getLastError().message.c_str(),
                 "Property \"u\": Could not find y property of object b");
    // Brings in another property named y, which may take over the nodes of the removed one. d.u
    // must go on failing and not read the 5.
    ASSERT_EQ(t.parse("Node e { w = 1; y = 5; }"), 1);
    EXPECT_EQ(objectsOf(t.parser, 0), (Names{"a", "c", "d", "e"}));
    EXPECT_EQ(objectsOf(t.parser, 1), Names{"e"});
    EXPECT_EQ(d->evaluateProperty("u", out, 0.0), 0);
}

class RenameEverything final : public ObjectCallback {
public:
    int onObject(const CharString* type, CharString* name, Object*) override {
        // Notes the name before changing it, so seen holds the names as written in the text.
        seen.push_back(std::string(type->c_str()) + " " + name->c_str());
        *name = CharString("n_") + *name;
        return 1;
    }
    Names seen;
};

// A long chain of terms through every pass of the driver: references renamed by the callback,
// merged at another time, moved by the merge, unbound by a removal, released by a reset.
TEST(ParserPipeline, LongChainsOfTermsGoThroughEveryPass) {
    std::string sum = "a.x";
    // The first term and the 50000 odd steps make 50001 times a.x, and the 49999 even steps each
    // subtract 1. With a.x = 3 this is 150003 - 49999 = 100004. A pass that went one call deeper
    // for each term would need about 100000 nested calls.
    for (int i = 1; i < 100000; ++i) {
        sum += i % 2 ? " + a.x" : " - 1";
    }
    const std::string text = "Node a { x = 3; } Node b { y = " + sum + "; }";
    TextParser t;
    RenameEverything callback;
    ASSERT_EQ(t.parse(text.c_str(), &callback), 1);
    EXPECT_EQ(t.number("n_b", "y"), 50001 * 3.0 - 49999);
    t.parser.setTime(0, 1.0);
    // Uses the new names, since this parse has no callback. At time 1 n_a.x is 5, so the second
    // key of n_b.y is 10, while the long chain remains the key at time 0.
    ASSERT_EQ(t.parse("Node n_a { x = 5; } Node n_b { y = n_a.x + n_a.x; }"), 1);
    EXPECT_EQ(t.number("n_b", "y", 1.0), 10.0);
    EXPECT_EQ(t.number("n_b", "y", 0.0), 50001 * 3.0 - 49999);
    EXPECT_EQ(t.parser.removeObject("n_a"), 1);
    // The removal has to unbind every one of the 50001 references in the chain; the evaluation
    // then fails.
    EXPECT_EQ(t.number("n_b", "y", 0.0), -12345.0);
    t.parser.reset();
    EXPECT_EQ(t.parser.getObjectCount(), 0);
}

TEST(ParserPipeline, TheCallbackRenamesObjectsAndTheReferencesToThem) {
    TextParser t;
    RenameEverything callback;
    ASSERT_EQ(t.parse("Node a { x = 1; } Mesh b { y = a.x; o = a; }", &callback), 1);
    // In a first parse the callback goes from the last object to the first, so b is renamed before
    // the a it refers to.
    EXPECT_EQ(callback.seen, (Names{"Mesh b", "Node a"}));
    EXPECT_EQ(t.parser.findObject("a"), nullptr);
    // Both kinds of reference, to a property and to the object itself, must follow the new name;
    // otherwise y would not find its target.
    EXPECT_EQ(t.number("n_b", "y"), 1.0);
    Value o;
    ASSERT_EQ(t.parser.findObject("n_b")->evaluateProperty("o", o, 0.0), 1);
    EXPECT_EQ(o.getType(), ValueType::OBJECT);
    // A later parse shows the callback only its new objects, in order of definition.
    callback.seen.clear();
    ASSERT_EQ(t.parse("Node c { } Node d { }", &callback), 1);
    EXPECT_EQ(callback.seen, (Names{"Node c", "Node d"}));
}

// A callback that releases references of the parse (a value set, an object removed) before a
// later callback renames the object they name: the renames reach only the references that live.
class ReleaseThenRename final : public ObjectCallback {
public:
    // With remove unset the references of b go by setValue in b's own callback; with it set, b
    // goes as a whole in the callback of c. Either way they are released before a gets its new
    // name.
    ReleaseThenRename(Parser& p, bool remove) : parser(p), removeB(remove) {}
    int onObject(const CharString*, CharString* name, Object* object) override {
        if (*name == CharString("b") && !removeB) {
            // The three properties hold references in different places: one to a property, one to
            // the object, and two inside the components of a vector.
            for (const char* property : {"y", "z", "w"}) {
                object->findProperty(property)->setValue(Value(7.0));
            }
        }
        if (*name == CharString("c") && removeB) {
            parser.removeObject("b");
        }
        if (*name == CharString("a")) {
            *name = CharString("a2");
        }
        return 1;
    }
    Parser& parser;
    bool removeB;
};

TEST(ParserPipeline, ReferencesThatACallbackReleasesAreNotRenamed) {
    for (const bool removeB : {false, true}) {
        TextParser t;
        ReleaseThenRename callback(t.parser, removeB);
        // The callback sees b, c and a in that order.
        ASSERT_EQ(t.parse("Node a { x = 1; } Node c { r = a.x; } Node b { y = a.x; z = a; "
                          "w = Vector(a::x, 0, a.x); }",
                          &callback),
                  1);
        // The new name replaces the old one in the lookup as well, whichever way the references of
        // b were released.
        EXPECT_EQ(t.parser.findObject("a"), nullptr);
        EXPECT_EQ(t.number("a2", "x"), 1.0);
        EXPECT_EQ(t.number("c", "r"), 1.0) << "the reference that stays is renamed";
        if (removeB) {
            EXPECT_EQ(t.parser.findObject("b"), nullptr);
        } else {
            EXPECT_EQ(t.number("b", "y"), 7.0);
            EXPECT_EQ(t.number("b", "z"), 7.0);
        }
    }
}

// The same text goes in twice with different affixes. The names differ then, so the second parse
// adds two objects and does not merge into the first two.
TEST(ParserPipeline, TheNameAffixGoesBeforeOrAfterEveryObjectName) {
    TextParser t;
    ASSERT_EQ(t.parse("Node a { x = 1; } Node b { y = a.x; }", nullptr, "p_", 0), 1);
    ASSERT_EQ(t.parse("Node a { x = 2; } Node b { y = a.x; }", nullptr, "_s", 1), 1);
    EXPECT_EQ(objectsOf(t.parser, 0), (Names{"p_a", "p_b", "a_s", "b_s"}));
    // The references get the affix too: each y reads the a of its own parse, 1 in the first and 2
    // in the second.
    EXPECT_EQ(t.number("p_b", "y"), 1.0);
    EXPECT_EQ(t.number("b_s", "y"), 2.0);
}

// Touches everything a caller can reach: names, values, keys, referrers and their records.
class TouchEverything final : public EnumObjCallback,
                              public EnumPropCallback,
                              public EnumReferrerCallback {
public:
    int onObject(Object* object) override {
        sum += std::string(object->getName()).size();
        object->enumerateProperties(this);
        return 1;
    }
    // The results are ignored, because a reference may be unbound after a removal and its
    // evaluation then fails as it should. What counts is that each call reads its records and
    // nodes.
    int onProperty(Property* property) override {
        Value v;
        property->evaluate(v, 0.5, 0);
        sum += property->getKeyCount() + property->getElementCount(0.3);
        // Many properties have fewer than two keys; the index is then out of range and yields 0.0.
        property->getKeyTime(1);
        property->enumerateReferrers(this);
        return 1;
    }
    // The names come from the records of the referring side, so a referrer entry that outlived its
    // object would be read here.
    int onReferrer(Object* object, Property* property) override {
        sum += std::string(object->getName()).size() + std::string(property->getName()).size();
        return 1;
    }
    size_t sum = 0;
};

class RenameSome final : public ObjectCallback {
public:
    explicit RenameSome(std::mt19937& rng) : m_rng(rng) {}
    int onObject(const CharString*, CharString* name, Object*) override {
        // One name in four is changed to one of o0 to o5, the names the test itself uses, so new
        // names can meet existing ones.
        if (m_rng() % 4 == 0) {
            *name = CharString("o") + CharString(std::to_string(m_rng() % 6).c_str());
        }
        // Excludes about half of the objects by returning 0.
        return int(m_rng() % 2);
    }

private:
    std::mt19937& m_rng;
};

// Random sequences of merging parses (same and other times, references within each text),
// removals, renames, constant values and resets; under the sanitizers no step may reach a
// record or node that an earlier step released.
TEST(ParserPipeline, RandomEditsNeverReachReleasedRecords) {
    // The fixed seed makes a failing sequence repeatable. The callback draws from the same
    // generator by reference.
    std::mt19937 rng(12345);
    auto pick = [&rng](const char* prefix, int n) {
        return std::string(prefix) + std::to_string(rng() % n);
    };
    RenameSome renames(rng);
    for (int round = 0; round < 100; ++round) {
        TextParser t;
        for (int step = 0; step < 30; ++step) {
            // Half of the steps parse, a tenth each remove, rename or set a value, and one in
            // fifty resets (op 8 and then one in five). The remaining steps change nothing and
            // only walk the program.
            const unsigned op = rng() % 10;
            if (op < 5) {
                std::vector<std::string> names;
                // One to four names out of six, so a text often defines an object twice or meets
                // one that the program already has.
                for (unsigned i = 0, n = 1 + rng() % 4; i < n; ++i) {
                    names.push_back(pick("o", 6));
                }
                std::string text;
                for (const std::string& name : names) {
                    text += "Node " + name + " {";
                    for (unsigned k = 0, n = rng() % 4; k < n; ++k) {
                        text += ' ';
                        text += pick("p", 4);
                        text += " = ";
                        // Half of the values refer to an object of the same text but to a random
                        // property, which may not exist there. Such a parse fails, so its result
                        // is not checked, and the failed program is released beside the living
                        // one.
                        text += rng() % 2
                                    ? std::to_string(rng() % 10)
                                    : names[rng() % names.size()] + "." + pick("p", 4) + " + 1";
                        text += ";";
                    }
                    text += " }\n";
                    // Lets one text give definitions at several times, so that a single merge can
                    // both replace values and add keys.
                    if (rng() % 4 == 0) {
                        text += "#time " + std::to_string(rng() % 3) + "\n";
                    }
                }
                t.parser.setTime(0, double(rng() % 3));
                t.parse(text.c_str(), rng() % 3 == 0 ? &renames : nullptr);
            } else if (op == 5) {
                t.parser.removeObject(pick("o", 6).c_str());
            } else if (op == 6) {
                const std::string from = pick("o", 6), to = pick("o", 6);
                t.parser.renameObject(from.c_str(), to.c_str());
            } else if (op == 7) {
                Object* o = t.parser.findObject(pick("o", 6).c_str());
                Property* p = o ? o->findProperty(pick("p", 4).c_str()) : nullptr;
                if (p) {
                    p->setValue(Value(1.0));
                }
            } else if (op == 8 && rng() % 5 == 0) {
                t.parser.reset();
            }
            TouchEverything touch;
            // Runs after every step, so a stale pointer is met right after the edit that left it.
            // The second walk covers the separate list of extended objects.
            t.parser.enumerateObjects(&touch, 0);
            t.parser.enumerateObjects(&touch, 2);
        }
    }
}

} // namespace

namespace {

// Lists of an ended source read back in file order, backwards and shuffled: payloads of
// every size up to several MiB, in the top file and in an include, so that reads cross and
// skip the blocks the reader keeps of a source.
TEST(ParserPipeline, PayloadsOfEndedSourcesReadBackInAnyOrder) {
    sceneTesting::TempFolder folder;
    std::mt19937 rng(99);
    std::vector<std::vector<int32_t>> lists;
    std::string top, included;
    for (int i = 0; i < 400; ++i) {
        // List 150 has 400000 numbers, or 3.2 million hex digits. Every seventh has up to 40000
        // and the others up to 300, with at least one number in each.
        const size_t count = i == 150 ? 400000 : 1 + rng() % (i % 7 == 0 ? 40000 : 300);
        std::vector<int32_t> list(count);
        std::string hex;
        for (int32_t& v : list) {
            v = int32_t(rng());
            char bytes[9];
            const auto u = uint32_t(v);
            // Writes each number as eight digits with the low byte first, the order in which the
            // parser decodes them: 1 becomes 01000000.
            std::snprintf(bytes, sizeof bytes, "%02X%02X%02X%02X", u & 0xFF, u >> 8 & 0xFF,
                          u >> 16 & 0xFF, u >> 24);
            hex += bytes;
        }
        lists.push_back(std::move(list));
        (i % 2 ? included : top) +=
            "Node o" + std::to_string(i) + " { v = ListIntHex(\"" + hex + "\"); }\n";
    }
    folder.write("inc.kvscene", included);
    // Lists with an odd number lie in the include and those with an even number in the top file,
    // so reading by number changes the source at every step.
    const std::string path = folder.write("top.kvscene", "#include \"inc.kvscene\"\n" + top);
    ParserImpl parser;
    ASSERT_EQ(parser.parseFile(path.c_str(), nullptr, nullptr), 1)
        << parser.getLastError().message.c_str();
    std::vector<int> order(lists.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = int(i);
    }
    // Going backwards makes each read of a source lie before the last one, and the shuffled pass
    // jumps about, so neither can rely on blocks being read in sequence.
    std::vector<int> backwards(order.rbegin(), order.rend());
    std::vector<int> shuffled = order;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const std::vector<int>* pass : {&order, &backwards, &shuffled}) {
        for (int i : *pass) {
            // Built by appending: GCC 12's -Wrestrict misreads "literal" + std::string at -O2.
            std::string name("o");
            name += std::to_string(i);
            Object* o = parser.findObject(name.c_str());
            ASSERT_NE(o, nullptr) << i;
            Value v;
            ASSERT_EQ(o->evaluateProperty("v", v, 0.0), 1) << i;
            const PtrArray<int> got = v.getListInt();
            // The sizes have to be equal before the comparison below, which reads as many bytes as
            // the expected list has. They are never zero, so the first element exists.
            ASSERT_EQ(size_t(got.count()), lists[size_t(i)].size()) << i;
            EXPECT_EQ(std::memcmp(&got[0], lists[size_t(i)].data(), lists[size_t(i)].size() * 4), 0)
                << i;
        }
    }
}

} // namespace
