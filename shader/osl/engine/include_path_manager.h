// The interface of every OSL engine object to the module-wide include folder list: six virtual
// operations in this slot order, all on the one list (system folders first, then user folders).
#pragma once

#include "shader/osl/engine/include_folders.h"

#include <cstdint>

namespace KovaOSL {

class IncludePathManager {
public:
    class EnumCallback {
    public:
        struct Path {
            const char* path; // valid during the call
            bool isSystem;
        };
        // False stops the enumeration.
        virtual bool proc(const Path& path) = 0;

    protected:
        ~EnumCallback() = default;
    };

    // Over the module's list; tests pass a list of their own.
    explicit IncludePathManager(IncludeFolderList& list = IncludeFolderList::instance())
        : m_list(list) {}
    virtual ~IncludePathManager() = default;

    // Nothing for null or empty; unless force, nothing when findPath finds the whole text; else
    // the normalised text goes to addFolders (each ";" piece appended).
    virtual void addPath(const char* path, bool force);
    // True for a folder not in the list, false for a system folder (kept), else removed: true.
    virtual bool removePath(const char* path);
    // -1 for null or empty; else the first entry equal to the normalised text regardless of
    // ASCII case (entries compared as stored); else -1.
    virtual int32_t findPath(const char* path);
    // The entries in order, "" and "." skipped, isSystem by list position; stops at false.
    virtual void enumPaths(EnumCallback& callback);
    virtual void serializeIncludePaths() {}
    virtual void includePathsChanged() {}

    IncludeFolderList& list() { return m_list; }

protected:
    // Every user folder followed by ";" (empty without any): what the integrator adds to its
    // compile options.
    KUtils::CharString getAdditionalIncludePaths();

private:
    IncludeFolderList& m_list;
};

} // namespace KovaOSL
