/*
 * Runs the whole path from scene source to one value: open, parse, bind references, find the
 * property, evaluate. Each stage needs the result of the one before, and a failing stage fills
 * error and gives 0. The program tree is released on every return path that has one.
 */
#include "scene/lang/scene_file_evaluation.h"

#include "scene/lang/calculation_visitor.h"
#include "scene/lang/decoration_visitor.h"
#include "scene/lang/lexer.h"
#include "scene/lang/node_pool.h"
#include "scene/lang/parse_context.h"
#include "scene/lang/scene_exceptions.h"
#include "scene/lang/source_reader.h"

namespace KUtils {

int evaluateSceneProperty(const char* path, const CharString& text, const char* objectName,
                          const char* propertyName, double time, int stepKeys, Value& out,
                          SourceLocation& error) {
    // Declared outside the try block, so that the handler can still ask the reader for its
    // position and the pools outlive the release of the program at the end.
    SourceReader reader;
    NodePoolSet pools;
    ProgramAST* program = nullptr;
    int result = 0;
    try {
        // A non-null path wins, and text is then ignored.
        if (!(path ? reader.openTopFile(path, nullptr) : reader.openText(text, nullptr))) {
            error = reader.error();
            return 0;
        }
        Lexer lexer(reader);
        ParseContext context(lexer, reader, pools);
        program = context.parseProgram();
        if (!program) {
            error = context.error();
            return 0;
        }
        DecorationVisitor decoration;
        decoration.program = program;
        try {
            // Binding covers the whole program, so a bad reference in an unrelated property also
            // fails the call, before the requested one is looked up.
            decoration.decorateProgram();
        } catch (const BadRefException& e) {
            error.message = e.getMessage();
            error.line = 0;
            error.fileName = reader.currentFileName();
            // This return skips the release at the end, so the program is released here.
            program->release();
            return 0;
        }
        ObjectAST* object = program->findObject(objectName);
        PropertyAST* property = object ? object->findProperty(CharString(propertyName)) : nullptr;
        if (!property) {
            error.fileName = reader.currentFileName();
            error.line = 0;
            error.message = CharString("No property \"") + CharString(objectName) +
                            CharString(".") + CharString(propertyName) + CharString("\"");
        } else {
            CharString message;
            if (evaluatePropertyValue(*property, time, stepKeys, nullptr, out, message)) {
                result = 1;
            } else {
                // The location is that of the property's definition, not the place where the
                // reader stopped.
                error.fileName = property->sourceFile;
                error.line = property->line;
                error.message =
                    CharString("Property \"") + property->name + CharString("\": ") + message;
            }
        }
    } catch (const InvalidSourceFile& e) {
        error.message = e.getMessage();
        error.line = reader.currentLine();
        error.fileName = reader.currentFileName();
    }
    // Still null when the source failed to open or the exception came out of the parse.
    if (program) {
        program->release();
    }
    return result;
}

} // namespace KUtils
