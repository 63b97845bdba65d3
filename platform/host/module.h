// Plug-in modules: loading, the entry points, the class directory entries they bring, search by
// stem, and unloading.
//
// A module is loaded with dlopen(RTLD_NOW | RTLD_LOCAL). LibVersion, LibNumberClasses,
// LibClassDesc and LibDescription must be exported; LibInitialize, LibShutdown and CanAutoDefer
// may be. The module is refused when its version word is not HOST_SDK_VERSION or LibInitialize
// answers 0 (LibShutdown is then not called). Unloading frees the scene's objects first, then
// calls LibShutdown, then dlclose.
#pragma once

#include "platform/host/classdesc.h"

#include <memory>
#include <string>
#include <vector>

namespace KovaHost {

constexpr ULONG HOST_SDK_VERSION = 0x55F03700;
// The host's node material editor, a module of its own; its string table holds 432 "Materials"
// and 433 "Maps".
constexpr const char* kMaterialEditorModule = "kovamatedit";

class HostModule {
public:
    const std::string& path() const { return path_; }
    // The file name without folder and ".so".
    const std::string& stem() const { return stem_; }
    HINSTANCE handle() const { return handle_; }
    ULONG version() const { return version_; }
    const std::u16string& description() const { return description_; }
    bool hasInitialize() const { return initialize_ != nullptr; }
    bool hasShutdown() const { return shutdown_ != nullptr; }
    bool hasCanAutoDefer() const { return canAutoDefer_ != nullptr; }
    // CanAutoDefer's answer, asked once after the class descriptors; 0 when not exported.
    ULONG autoDefer() const { return autoDefer_; }
    int numberOfClasses() const { return numberOfClasses_; }
    // The registered descriptors with their LibClassDesc index.
    const std::vector<std::pair<int, ClassDesc*>>& classes() const { return classes_; }

private:
    friend class ModuleRegistry;
    std::string path_;
    std::string realPath_;
    std::string stem_;
    void* dl_ = nullptr;
    HINSTANCE handle_ = nullptr;
    ULONG version_ = 0;
    std::u16string description_;
    int numberOfClasses_ = 0;
    int (*initialize_)() = nullptr;
    int (*shutdown_)() = nullptr;
    ULONG (*canAutoDefer_)() = nullptr;
    ULONG autoDefer_ = 0;
    std::vector<std::pair<int, ClassDesc*>> classes_;
};

// Where warnings go (a null class descriptor, a class id already known); stderr by default.
using WarningSink = void (*)(const std::string& message);
void setWarningSink(WarningSink sink);
void warn(const std::string& message);

class ModuleRegistry {
public:
    static ModuleRegistry& instance();
    // The loaded module, or null with the reason in error. A file already loaded answers the
    // module loaded before.
    HostModule* load(const std::string& path, std::string& error);
    // Frees the scene, then unloads every module, the last loaded first.
    void unloadAll();
    const std::vector<std::unique_ptr<HostModule>>& modules() const { return modules_; }
    HostModule* findByStem(const std::string& stem) const;

private:
    std::vector<std::unique_ptr<HostModule>> modules_;
};

// A module name that a scene file may give: a plain stem, no folder, no "..".
bool isPlainModuleStem(const std::string& stem);

// The module folders in search order: the given ones, then the ':'-separated KOVA_MODULE_PATH,
// then buildModules (when not empty).
std::vector<std::string> moduleFolders(const std::vector<std::string>& given,
                                       const std::string& buildModules);

// The first FOLDER/STEM.so that is a regular file, or empty with the folders searched in error.
std::string findModule(const std::string& stem, const std::vector<std::string>& folders,
                       std::string& error);

} // namespace KovaHost
