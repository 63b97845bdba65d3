/*
 * Runs one file through reader, lexer and grammar, releases the program at once and reports the
 * first failure, either from the reader, from the parse context or from a thrown
 * InvalidSourceFile.
 */
#include "scene/lang/syntax_check.h"

#include "scene/lang/lexer.h"
#include "scene/lang/node_pool.h"
#include "scene/lang/parse_context.h"
#include "scene/lang/scene_exceptions.h"
#include "scene/lang/source_reader.h"

namespace KUtils {

int checkSceneFile(const char* path, SourceLocation& error, ProgressLog* log) {
    // Declared outside the try block because the handler still asks the reader for the current
    // file and line.
    SourceReader reader;
    NodePoolSet pools;
    try {
        if (!reader.openTopFile(path, log)) {
            error = reader.error();
            return 0;
        }
        Lexer lexer(reader); // reads the first character
        ParseContext context(lexer, reader, pools);
        ProgramAST* program = context.parseProgram();
        if (!program) {
            error = context.error();
            return 0;
        }
        program->release();
    } catch (const InvalidSourceFile& e) {
        error.message = e.getMessage();
        error.line = reader.currentLine();
        error.fileName = reader.currentFileName();
        return 0;
    }
    return 1;
}

} // namespace KUtils
