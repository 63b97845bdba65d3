#include "platform/host/classdesc.h"

#include "platform/host/builtin_classes.h"

#include <exception>

ClassDesc::~ClassDesc() = default;
ClassDesc2::~ClassDesc2() = default;

namespace KovaHost {

namespace {
std::u16string textOf(const MCHAR* s) {
    return s ? s : u"";
}
} // namespace

ClassDirectory::ClassDirectory() {
    for (ClassDesc* d : builtinClassDescs()) {
        entries_.push_back({d, nullptr, 0});
    }
}

ClassDirectory& ClassDirectory::instance() {
    static ClassDirectory directory;
    return directory;
}

bool ClassDirectory::add(ClassDesc* desc, HostModule* module, int index) {
    if (find(desc->SuperClassID(), desc->ClassID())) {
        return false;
    }
    entries_.push_back({desc, module, index});
    return true;
}

void ClassDirectory::removeModule(HostModule* module) {
    std::erase_if(entries_, [&](const ClassEntry& e) { return module && e.module == module; });
}

const ClassEntry* ClassDirectory::find(SClass_ID superClass, Class_ID id) const {
    for (const ClassEntry& e : entries_) {
        if (e.desc->SuperClassID() == superClass && e.desc->ClassID() == id) {
            return &e;
        }
    }
    return nullptr;
}

const ClassEntry* ClassDirectory::findById(Class_ID id) const {
    for (const ClassEntry& e : entries_) {
        if (e.desc->ClassID() == id) {
            return &e;
        }
    }
    return nullptr;
}

const ClassEntry* ClassDirectory::findByName(const std::u16string& className) const {
    for (const ClassEntry& e : entries_) {
        if (textOf(e.desc->ClassName()) == className) {
            return &e;
        }
    }
    return nullptr;
}

const ClassEntry* ClassDirectory::findByInternalName(const std::u16string& internalName) const {
    for (const ClassEntry& e : entries_) {
        if (textOf(e.desc->InternalName()) == internalName) {
            return &e;
        }
    }
    return nullptr;
}

Animatable* createFromDesc(ClassDesc* desc, BOOL loading, std::string& error) {
    try {
        void* made = desc->Create(loading);
        if (!made) {
            error = "Create answered null";
        }
        return static_cast<Animatable*>(made);
    } catch (const std::exception& e) {
        error = std::string("Create threw: ") + e.what();
    } catch (...) {
        error = "Create threw";
    }
    return nullptr;
}

} // namespace KovaHost
