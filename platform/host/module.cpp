/*
 * Brings plug-in shared libraries into the host, registers the classes they describe and unloads
 * them again. A load follows one fixed order: dlopen, entry point lookup, version check,
 * LibInitialize, the descriptor queries, and last the class directory and the module list. On that
 * path entry points run through guarded, which turns a throw into an error text, while an
 * exception from the host's own steps is cleaned up in load and thrown on. The module list, the
 * warning sink and the failure counter are shared by the whole process. moduleFolders and
 * findModule only work out a path that load can take.
 */
#include "platform/host/module.h"

#include "platform/host/host_core.h"
#include "platform/host/module_globals.h"
#include "platform/host/view_window.h"
#include "platform/os/module_handle.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace KovaHost {

namespace {

void stderrSink(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
}
// Never null: setWarningSink puts stderrSink back when given null, so warn calls it unchecked.
WarningSink warningSink = stderrSink;
std::atomic<unsigned> failedStaticConstructions{0};

std::string hex32(ULONG v) {
    char buf[16];
    // The prefix, eight digits and the terminator take 11 of the 16 bytes.
    std::snprintf(buf, sizeof buf, "0x%08X", unsigned(v));
    return buf;
}

std::string stemOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // "/m/hostfixture.so" gives "hostfixture". A file named just ".so" keeps its name, so the stem
    // does not become empty.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) {
        name.resize(name.size() - 3);
    }
    return name;
}

// Runs an entry point, turning what it throws into an error text.
template <class F>
bool guarded(const char* name, std::string& error, F&& f) {
    // error is written only after a throw. Building that text can itself run out of memory; that
    // exception leaves guarded and reaches the catch in load.
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        error = std::string(name) + " threw: " + e.what();
    } catch (...) {
        error = std::string(name) + " threw";
    }
    return false;
}

} // namespace

void noteFailedStaticConstruction() {
    failedStaticConstructions.fetch_add(1, std::memory_order_relaxed);
}

void setWarningSink(WarningSink sink) {
    warningSink = sink ? sink : stderrSink;
}
void warn(const std::string& message) {
    warningSink(message);
}

ModuleRegistry& ModuleRegistry::instance() {
    // Destroying the registry neither calls LibShutdown nor closes a library; unloadAll has to run
    // for that.
    static ModuleRegistry registry;
    return registry;
}

HostModule* ModuleRegistry::findByStem(const std::string& stem) const {
    // Searches in load order, so of two modules with the same stem from different folders the
    // earlier one is found.
    for (const auto& m : modules_) {
        if (m->stem_ == stem) {
            return m.get();
        }
    }
    return nullptr;
}

HostModule* ModuleRegistry::load(const std::string& path, std::string& error) {
    char resolved[PATH_MAX];
    // Two spellings or links of one file resolve to the same real path and so to one module. When
    // realpath fails, the path stays as given and dlopen supplies the reason.
    const std::string real = realpath(path.c_str(), resolved) ? resolved : path;
    for (const auto& m : modules_) {
        if (m->realPath_ == real) {
            return m.get();
        }
    }
    // Clears an older error, so that the text read after a failed dlopen belongs to this call.
    dlerror();
    // The counter only grows, so a difference across dlopen shows that a global reported a failure
    // meanwhile. A library that is already mapped does not build its globals again and leaves the
    // count alone.
    const unsigned failedBefore = failedStaticConstructions.load(std::memory_order_relaxed);
    void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        const char* why = dlerror();
        error = why ? why : ("cannot load " + path);
        return nullptr;
    }
    if (failedStaticConstructions.load(std::memory_order_relaxed) != failedBefore) {
        dlclose(dl);
        error = path + ": out of memory while its globals were built";
        return nullptr;
    }
    // Memory may run out anywhere below: the module then leaves the class directory, is shut
    // down when it was initialised, and is closed before the failure travels on.
    std::unique_ptr<HostModule> m;
    bool initialised = false;
    auto finish = [&]() -> HostModule* {
        m = std::make_unique<HostModule>();
        m->path_ = path;
        m->realPath_ = real;
        m->stem_ = stemOf(path);
        m->dl_ = dl;
        // Closes the library and answers null, so nothing may call into the module afterwards. The
        // HostModule still held by m is harmless to destroy: it owns only host strings and plain
        // pointers.
        auto refuse = [&](const std::string& why) -> HostModule* {
            error = path + ": " + why;
            dlclose(dl);
            return nullptr;
        };

        auto* libVersion = reinterpret_cast<ULONG (*)()>(dlsym(dl, "LibVersion"));
        auto* libNumberClasses = reinterpret_cast<int (*)()>(dlsym(dl, "LibNumberClasses"));
        auto* libClassDesc = reinterpret_cast<ClassDesc* (*)(int)>(dlsym(dl, "LibClassDesc"));
        auto* libDescription = reinterpret_cast<const MCHAR* (*)()>(dlsym(dl, "LibDescription"));
        const std::pair<const char*, void*> required[] = {
            {"LibVersion", reinterpret_cast<void*>(libVersion)},
            {"LibNumberClasses", reinterpret_cast<void*>(libNumberClasses)},
            {"LibClassDesc", reinterpret_cast<void*>(libClassDesc)},
            {"LibDescription", reinterpret_cast<void*>(libDescription)}};
        // The first missing name in the order above is the one reported.
        for (const auto& [name, address] : required) {
            if (!address) {
                return refuse(std::string("missing entry point ") + name);
            }
        }
        m->initialize_ = reinterpret_cast<int (*)()>(dlsym(dl, "LibInitialize"));
        m->shutdown_ = reinterpret_cast<int (*)()>(dlsym(dl, "LibShutdown"));
        m->canAutoDefer_ = reinterpret_cast<ULONG (*)()>(dlsym(dl, "CanAutoDefer"));
        m->handle_ = static_cast<HINSTANCE>(
            KovaOS::moduleHandleOf(reinterpret_cast<const void*>(libVersion)));

        std::string why;
        // Asked before LibInitialize, so a module built for another version is refused before its
        // initialisation runs.
        if (!guarded("LibVersion", why, [&] { m->version_ = libVersion(); })) {
            return refuse(why);
        }
        if (m->version_ != HOST_SDK_VERSION) {
            return refuse("version " + hex32(m->version_) + " is not the host's " +
                          hex32(HOST_SDK_VERSION));
        }
        if (m->initialize_) {
            int ok = 0;
            if (!guarded("LibInitialize", why, [&] { ok = m->initialize_(); })) {
                return refuse(why);
            }
            if (!ok) {
                return refuse("LibInitialize answered 0");
            }
        }
        // Also reached when LibInitialize is not exported: such a module still gets its
        // LibShutdown.
        initialised = true;
        // From here on the module is initialised: a refusal shuts it down again.
        auto shutDown = [&](const std::string& reason) -> HostModule* {
            std::string ignored;
            // Cleared before the call, so that an exception while the refusal text is built does
            // not make the outer catch run LibShutdown a second time.
            initialised = false;
            if (m->shutdown_) {
                guarded("LibShutdown", ignored, [&] { m->shutdown_(); });
            }
            return refuse(reason);
        };
        const MCHAR* description = nullptr;
        if (!guarded("LibDescription", why, [&] { description = libDescription(); })) {
            return shutDown(why);
        }
        // The text is copied into the module record; null becomes an empty description.
        m->description_ = description ? description : u"";
        if (!guarded("LibNumberClasses", why, [&] { m->numberOfClasses_ = libNumberClasses(); })) {
            return shutDown(why);
        }
        // Zero is accepted and gives a module without classes.
        if (m->numberOfClasses_ < 0) {
            return shutDown("LibNumberClasses answered " + std::to_string(m->numberOfClasses_));
        }
        // Descriptors are gathered first and registered only after the last step that can refuse.
        // shutDown does not remove directory entries, so a new refusal must stay above the
        // registration loop.
        std::vector<std::pair<int, ClassDesc*>> descs;
        for (int i = 0; i < m->numberOfClasses_; ++i) {
            ClassDesc* d = nullptr;
            if (!guarded("LibClassDesc", why, [&] { d = libClassDesc(i); })) {
                return shutDown(why);
            }
            if (!d) {
                warn("warning: " + path + ": LibClassDesc(" + std::to_string(i) +
                     ") answered null; class skipped");
                continue;
            }
            // The index travels with the descriptor because skipped classes leave gaps: three
            // classes with a null at 1 give indices 0 and 2.
            descs.emplace_back(i, d);
        }
        if (m->canAutoDefer_) {
            if (!guarded("CanAutoDefer", why, [&] { m->autoDefer_ = m->canAutoDefer_(); })) {
                return shutDown(why);
            }
        }
        // Taken before the move below empties m. The object itself stays at the same address, so
        // the pointer given to the directory remains valid.
        HostModule* module = m.get();
        for (const auto& [i, d] : descs) {
            // The earlier registration wins; the clash costs this module one class, not its load.
            if (!ClassDirectory::instance().add(d, module, i)) {
                const Class_ID id = d->ClassID();
                warn("warning: " + path + ": class " + std::to_string(i) + " (" +
                     hex32(id.PartA()) + "," + hex32(id.PartB()) +
                     ") is already registered; class skipped");
                continue;
            }
            module->classes_.emplace_back(i, d);
        }
        // If growing the list throws, m still owns the module and the catch below can take its
        // classes out of the directory.
        modules_.push_back(std::move(m));
        return module;
    };
    try {
        return finish();
    } catch (...) {
        if (m) {
            // Done before dlclose, since the directory refers to descriptors that came from the
            // library. When m is null, nothing was registered and only the handle needs closing.
            ClassDirectory::instance().removeModule(m.get());
            if (initialised && m->shutdown_) {
                try {
                    m->shutdown_();
                } catch (...) { // the first failure is the one reported
                }
            }
        }
        dlclose(dl);
        throw;
    }
}

void ModuleRegistry::unloadAll() {
    // A view's window belongs to its module: destroyed while the module is still there.
    closeExtendedViews();
    // The objects' code may live in a module, so they are freed before the first LibShutdown.
    HostCore::instance().resetScene();
    while (!modules_.empty()) {
        std::unique_ptr<HostModule> m = std::move(modules_.back());
        modules_.pop_back();
        ClassDirectory::instance().removeModule(m.get());
        if (m->shutdown_) {
            std::string ignored;
            // A throw is swallowed, so the remaining modules are still unloaded.
            guarded("LibShutdown", ignored, [&] { m->shutdown_(); });
        }
        // An initialised module stays mapped: the core library it links keeps worker pools for
        // the process (the TIFF strip decoder's, a thread that outlived its wait), and their
        // threads would run into unmapped code. The handle is closed; a later load of the same
        // file gets the mapped library and its initialisation again.
        if (void* keep = dlopen(m->realPath_.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
            dlclose(keep);
        }
        dlclose(m->dl_);
    }
}

bool isPlainModuleStem(const std::string& stem) {
    // ".." is refused anywhere, even inside "a..b". An embedded null character would cut the path
    // short when it is passed on as a C string.
    return !stem.empty() && stem.find('/') == std::string::npos &&
           stem.find('\\') == std::string::npos && stem.find("..") == std::string::npos &&
           stem.find('\0') == std::string::npos;
}

std::vector<std::string> moduleFolders(const std::vector<std::string>& given,
                                       const std::string& buildModules) {
    std::vector<std::string> folders = given;
    if (const char* env = std::getenv("KOVA_MODULE_PATH")) {
        std::string rest = env;
        size_t start = 0;
        // "a::b:" adds "a" and "b"; empty parts are dropped. The start may equal the size after a
        // trailing colon, where substr still gives an empty string.
        while (start <= rest.size()) {
            const size_t colon = rest.find(':', start);
            const std::string part =
                rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!part.empty()) {
                folders.push_back(part);
            }
            if (colon == std::string::npos) {
                break;
            }
            start = colon + 1;
        }
    }
    if (!buildModules.empty()) {
        folders.push_back(buildModules);
    }
    return folders;
}

std::string findModule(const std::string& stem, const std::vector<std::string>& folders,
                       std::string& error) {
    std::string searched;
    for (const std::string& folder : folders) {
        const std::string candidate = folder + "/" + stem + ".so";
        struct stat st {};
        // stat follows links, so a link to a regular file counts, while a directory of that name
        // does not.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            return candidate;
        }
        searched += searched.empty() ? folder : ", " + folder;
    }
    error = "module \"" + stem +
            "\" not found (searched: " + (searched.empty() ? "no folders" : searched) + ")";
    return {};
}

} // namespace KovaHost
