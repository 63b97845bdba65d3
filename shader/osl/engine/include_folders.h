// The OSL module's include folders: the one module-wide list (its leading entries, the system
// folders, from the environment variable at load), and the path texts it is made of. Texts are
// UTF-8 with the backslash as their separator; only the file-system boundary turns them into
// native paths.
#pragma once

#include "core/char_string.h"
#include "core/table.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace KovaOSL {

// The variable of the OSL standard header folders.
constexpr const char* kIncludeVariable = "KOVA_OSL_PATH_HOST2020";
// The log texts about it, filled with its name: "OSL include variable is %s=%s" (null value:
// empty) and "Could not find stdosl.h. Please check %s".
std::string includeVariableText(const char* value);
std::string missingStandardHeaderText();

class IncludeFolderList {
public:
    // The module's list, built when the module loads from the variable's value.
    static IncludeFolderList& instance();

    // A list built from value as the module's is built from the variable (null: nothing).
    explicit IncludeFolderList(const char* value);

    // Splits text at ";" (empty pieces dropped), trims " \t\n\r\v\f" from each piece, and
    // appends what is left, also when already present. Nothing for a null or empty text.
    void addFolders(const char* text);
    // Removes entry index, moving the later ones forward; nothing for an index outside.
    void removeAt(int index);

    KUtils::Table<KUtils::CharString> folders;
    int systemCount = 0; // the leading entries that came from the variable
};

// Separators unified: two leading ones (of either kind) become "\\\\", every further run one
// backslash; then collapseDotSegments. Empty for a null or empty text.
KUtils::CharString normalizePath(const char* text);
// "." and ".." components of a normalised text resolved in place: a leading ".\" stays, ".\" is
// removed, "..\" removes itself and the component before it (kept when only dot components come
// before it; a leading "\\\\" and a drive stay), a final "\.." removes the last component, a
// final "\." and a final single backslash are cut.
void collapseDotSegments(KUtils::CharString& path);
// The normalised name when the folder is empty or the name absolute ("X:..." or "\\\\..."), the
// normalised folder when the name is empty, else folder "\" name with dot segments collapsed.
KUtils::CharString joinPath(const char* folder, const char* name);
// The text as a path of this system: every backslash a '/'.
std::string nativePath(const char* text);
// joinPath(folder, "stdosl.h") when that is a regular file (a folder, FIFO or device of that
// name does not count, and is never opened for reading), else empty; an absent or empty folder
// gives the empty text without asking the file system.
KUtils::CharString findStandardHeader(const char* folder);
// The length of an open file, or -1 for null or a failed query.
int64_t fileLength(FILE* file);

} // namespace KovaOSL
