/*
 * Saves the host's scene to bytes and builds it again from them. Saver numbers the targets
 * reachable from nodes, materials, atmospherics, maps and render elements, then writes modules,
 * classes, targets and nodes as chunks in which references are index numbers. Loader reads the
 * chunks in the same order, makes each target unlinked, and only in restore turns the numbers back
 * into references, since a target may name one that comes later. Reading problems are thrown as
 * LoadError and end in loadScene, which empties the scene. Writer and reader must change together,
 * because the values inside a chunk carry no tags.
 */
#include "platform/host/scene_file.h"

#include "platform/host/atmospheric.h"
#include "platform/host/chunkio.h"
#include "platform/host/classdesc.h"
#include "platform/host/custattrib.h"
#include "platform/host/host_core.h"
#include "platform/host/module.h"
#include "platform/host/mtl.h"
#include "platform/host/paramblock.h"
#include "platform/host/paramblock_io.h"
#include "platform/host/texmap.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>

namespace KovaHost {

namespace {

constexpr uint32_t kVersion = kSceneFileVersion;

// These numbers are stored in saved files, so an existing one must keep its value and meaning.
// Loader checks both the id and the container bit of the chunks it opens.
enum ChunkId : USHORT {
    CH_MODULES = 0x0100,
    CH_MODULE = 0x0101,
    CH_CLASSES = 0x0200,
    CH_CLASS = 0x0201,
    CH_TIME = 0x0300,
    CH_TARGETS = 0x0400,
    CH_TARGET = 0x0401,
    CH_TARGET_HEAD = 0x0410,
    CH_BLOCK_PARAMS = 0x0411,
    CH_BLOCK_PARAM = 0x0412,
    CH_OWN_CHUNKS = 0x0420, // a module object's Save writes its chunks here
    CH_OWN_DATA = 0x0421,   // the host's own classes write their data here
    CH_SLOTS = 0x0430,
    CH_APPDATA = 0x0440, // after the slots, when the target has application data
    CH_NODES = 0x0500,
    CH_NODE = 0x0501,
    CH_ELEMENTS = 0x0600,
    CH_CLASS_DATA = 0x0700,
    CH_CLASS_DATA_ONE = 0x0701,
    CH_CLASS_DATA_INDEX = 0x0702,
    CH_CLASS_DATA_CHUNKS = 0x0703,
    CH_MATERIALS = 0x0800,
    CH_ATMOSPHERICS = 0x0900, // after the class data; files without it have none
    CH_MAPS = 0x0A00,         // last; files without it have no maps
};

enum TargetKind : uint8_t { K_CLASS = 0, K_BLOCK = 1, K_ATTRIB = 2, K_CONTAINER = 3 };

constexpr Class_ID CONTAINER_CLASS_ID(0x4B564800, 0x21);
// Stands where a class index would in a block's head. Class indices start at 0 and -1 means not
// found, so -2 cannot be mistaken for either.
constexpr int32_t kOwnerHostAttrib = -2;

// Packs ten switches, the first into bit 0. A node that is only selected and renderable gives 2 +
// 8 = 10. setNodeFlags reads the same positions, so a new switch goes at the end; six of the
// sixteen bits are free.
uint16_t nodeFlags(INode* n) {
    const bool bits[] = {bool(n->IsFrozen()),
                         bool(n->Selected()),
                         bool(n->IsHidden()),
                         bool(n->Renderable()),
                         bool(n->GetInheritVisibility()),
                         bool(n->GetPrimaryVisibility()),
                         bool(n->GetSecondaryVisibility()),
                         bool(n->CastShadows()),
                         bool(n->RcvShadows()),
                         bool(n->IsGroupHead())};
    uint16_t f = 0;
    for (size_t i = 0; i < std::size(bits); ++i) {
        f |= uint16_t(bits[i] ? 1u << i : 0u);
    }
    return f;
}

void setNodeFlags(INode* n, uint16_t f) {
    auto bit = [f](int i) { return (f >> i & 1) != 0; };
    n->setFrozen(bit(0));
    n->setSelected(bit(1));
    n->setHidden(bit(2));
    n->setRenderable(bit(3));
    n->SetInheritVisibility(bit(4));
    n->setPrimaryVisibility(bit(5));
    n->setSecondaryVisibility(bit(6));
    n->setCastShadows(bit(7));
    n->setRcvShadows(bit(8));
    n->setGroupHead(bit(9));
}

// Four rows of three floats, 48 bytes; readNode relies on that size when it limits the number of
// transform keys.
void writeMatrix(ISave& s, const Matrix3& m) {
    for (int r = 0; r < 4; ++r) {
        const Point3 p = m.GetRow(r);
        s.WriteValue(p.x);
        s.WriteValue(p.y);
        s.WriteValue(p.z);
    }
}

IOResult readMatrix(ILoad& l, Matrix3& m) {
    Point3 rows[4];
    for (Point3& p : rows) {
        if (l.ReadValue(p.x) != IO_OK || l.ReadValue(p.y) != IO_OK || l.ReadValue(p.z) != IO_OK) {
            return IO_ERROR;
        }
    }
    m = Matrix3(rows[0], rows[1], rows[2], rows[3]);
    return IO_OK;
}

// Writes one value by its base type, so a table parameter comes here once per entry. No length or
// type goes with the value: readValue must take the same fields in the same order, or what follows
// is read from the wrong place.
void writeValue(ISave& s, int type, const PB2Value& v) {
    switch (baseType(type)) {
    case TYPE_FLOAT:
    case TYPE_WORLD:
        s.WriteValue(v.f);
        break;
    case TYPE_INT:
    case TYPE_BOOL:
        s.WriteValue(int32_t(v.i));
        break;
    case TYPE_POINT3:
        s.WriteValue(v.p.x);
        s.WriteValue(v.p.y);
        s.WriteValue(v.p.z);
        break;
    case TYPE_RGBA:
    case TYPE_FRGBA:
        s.WriteValue(v.c.r);
        s.WriteValue(v.c.g);
        s.WriteValue(v.c.b);
        s.WriteValue(v.c.a);
        break;
    case TYPE_STRING:
    case TYPE_FILENAME:
        s.WriteWString(v.s.c_str());
        break;
    default: // nodes and maps are reference slots
        break;
    }
}

IOResult readValue(ILoad& l, int type, PB2Value& v) {
    switch (baseType(type)) {
    case TYPE_FLOAT:
    case TYPE_WORLD:
        return l.ReadValue(v.f);
    case TYPE_INT:
    case TYPE_BOOL: {
        int32_t i = 0;
        const IOResult r = l.ReadValue(i);
        v.i = i;
        return r;
    }
    case TYPE_POINT3:
        return l.ReadValue(v.p.x) == IO_OK && l.ReadValue(v.p.y) == IO_OK &&
                       l.ReadValue(v.p.z) == IO_OK
                   ? IO_OK
                   : IO_ERROR;
    case TYPE_RGBA:
    case TYPE_FRGBA:
        return l.ReadValue(v.c.r) == IO_OK && l.ReadValue(v.c.g) == IO_OK &&
                       l.ReadValue(v.c.b) == IO_OK && l.ReadValue(v.c.a) == IO_OK
                   ? IO_OK
                   : IO_ERROR;
    case TYPE_STRING:
    case TYPE_FILENAME:
        return l.readWString(v.s);
    default:
        return IO_OK;
    }
}

// Accepts the base types that are read as a value or kept as a slot, with or without the table
// bit. A bit outside TYPE_TAB and the low eleven (0x7FF) makes the number unknown even if its base
// is listed.
bool knownType(int32_t type) {
    switch (baseType(type)) {
    case TYPE_FLOAT:
    case TYPE_INT:
    case TYPE_POINT3:
    case TYPE_BOOL:
    case TYPE_WORLD:
    case TYPE_STRING:
    case TYPE_INODE:
    case TYPE_TEXMAP:
    case TYPE_MTL:
    case TYPE_RGBA:
    case TYPE_FRGBA:
    case TYPE_FILENAME:
        return (type & ~(TYPE_TAB | 0x7FF)) == 0;
    default:
        return false;
    }
}

// ---- saving ----

struct SaveClass {
    SClass_ID super;
    Class_ID id;
    std::string stem;
    ClassDesc* desc;
};

// Used for one save, since its lists only grow. Three passes keep the numbers stable: visit
// collects targets, classify collects classes and modules, then the chunks are written using
// positions in those lists.
class Saver {
public:
    bool run(std::vector<uint8_t>& out, std::string& error) {
        HostCore& core = HostCore::instance();
        nodes_ = core.nodes();
        for (size_t i = 0; i < nodes_.size(); ++i) {
            nodeIndex_[nodes_[i]] = int(i);
        }
        for (INode* n : nodes_) {
            for (int i = 0; i < 3; ++i) {
                visit(n->GetReference(i));
            }
        }
        for (Mtl* m : core.materials()) {
            visit(m);
        }
        for (int i = 0; i < core.NumAtmospheric(); ++i) {
            visit(core.GetAtmospheric(i));
        }
        for (Texmap* m : core.maps()) {
            visit(m);
        }
        // Sub-maps that are not references of their holder (a host material's diffuse map):
        // kept as links, their maps among the scene's.
        for (size_t i = 0; i < targets_.size(); ++i) {
            auto* holder = dynamic_cast<MtlBase*>(targets_[i]);
            for (int k = 0; holder && k < holder->NumSubTexmaps(); ++k) {
                Texmap* m = holder->GetSubTexmap(k);
                if (m && !holdsByReference(holder, m)) {
                    visit(m);
                    links_.push_back({holder, k, m});
                }
            }
        }
        IRenderElementMgr* elements = core.GetRenderElementMgr(RS_Production);
        for (int i = 0; i < elements->NumRenderElements(); ++i) {
            visit(elements->GetRenderElement(i));
        }
        // Has to finish before the first chunk: it fills modules_ and classes_, which are written
        // ahead of the targets so that a load can bring in the modules and find the classes before
        // it makes anything.
        for (ReferenceTarget* t : targets_) {
            if (!classify(t, error)) {
                return false;
            }
        }
        // The chunks go out in the order Loader::run expects. Those from CH_MODULES to
        // CH_CLASS_DATA are written even when empty, because a load treats their absence as an
        // error; the two after them may be left out.
        ISave s;
        s.BeginChunk(CH_MODULES);
        for (const std::string& m : modules_) {
            s.BeginChunk(CH_MODULE);
            s.WriteWString(utf8ToUtf16(m).c_str());
            s.EndChunk();
        }
        s.EndChunk();
        s.BeginChunk(CH_CLASSES);
        for (const SaveClass& c : classes_) {
            s.BeginChunk(CH_CLASS);
            s.WriteValue(uint32_t(c.super));
            s.WriteValue(uint32_t(c.id.PartA()));
            s.WriteValue(uint32_t(c.id.PartB()));
            s.WriteWString(utf8ToUtf16(c.stem).c_str());
            s.EndChunk();
        }
        s.EndChunk();
        s.BeginChunk(CH_TIME);
        s.WriteValue(int32_t(GetFrameRate()));
        s.WriteValue(int32_t(core.GetTime()));
        s.WriteValue(int32_t(core.GetAnimRange().Start()));
        s.WriteValue(int32_t(core.GetAnimRange().End()));
        s.EndChunk();
        s.BeginChunk(CH_TARGETS);
        for (ReferenceTarget* t : targets_) {
            if (!writeTarget(s, t, error)) {
                return false;
            }
        }
        s.EndChunk();
        s.BeginChunk(CH_NODES);
        for (INode* n : nodes_) {
            writeNode(s, n);
        }
        s.EndChunk();
        s.BeginChunk(CH_MATERIALS);
        const std::vector<Mtl*> mtls = core.materials();
        s.WriteValue(uint32_t(mtls.size()));
        for (Mtl* m : mtls) {
            s.WriteValue(int32_t(indexOf(m)));
        }
        s.EndChunk();
        s.BeginChunk(CH_ELEMENTS);
        s.WriteValue(uint8_t(elements->GetElementsActive() ? 1 : 0));
        s.WriteValue(uint32_t(elements->NumRenderElements()));
        for (int i = 0; i < elements->NumRenderElements(); ++i) {
            s.WriteValue(int32_t(indexOf(elements->GetRenderElement(i))));
        }
        s.EndChunk();
        s.BeginChunk(CH_CLASS_DATA);
        for (size_t i = 0; i < classes_.size(); ++i) {
            ClassDesc* d = classes_[i].desc;
            if (d && d->NeedsToSave()) {
                s.BeginChunk(CH_CLASS_DATA_ONE);
                s.BeginChunk(CH_CLASS_DATA_INDEX);
                // The position in CH_CLASSES, by which the loader picks the descriptor that gets
                // these chunks back.
                s.WriteValue(int32_t(i));
                s.EndChunk();
                s.BeginChunk(CH_CLASS_DATA_CHUNKS);
                if (d->Save(&s) != IO_OK) {
                    error = "the class data of " + toUtf8(d->ClassName()) + " could not be saved";
                    return false;
                }
                s.EndChunk();
                s.EndChunk();
            }
        }
        s.EndChunk();
        if (core.NumAtmospheric() > 0) {
            s.BeginChunk(CH_ATMOSPHERICS);
            s.WriteValue(uint32_t(core.NumAtmospheric()));
            for (int i = 0; i < core.NumAtmospheric(); ++i) {
                Atmospheric* a = core.GetAtmospheric(i);
                s.WriteValue(int32_t(indexOf(a)));
                // The host's own switch, not what a module's Active makes of it.
                s.WriteValue(uint8_t(a->SpecialFX::Active(0) ? 1 : 0));
            }
            s.EndChunk();
        }
        // Maps reached only through a link join the list although the scene does not keep them,
        // because a load refuses a link to a map outside it. After a load they are among the
        // scene's maps. Since each link's map is added, an empty list also means there are no
        // links.
        std::vector<Texmap*> maps = core.maps();
        for (const Link& k : links_) {
            if (std::find(maps.begin(), maps.end(), k.map) == maps.end()) {
                maps.push_back(k.map);
            }
        }
        if (!maps.empty()) {
            s.BeginChunk(CH_MAPS);
            s.WriteValue(uint32_t(maps.size()));
            for (Texmap* m : maps) {
                s.WriteValue(int32_t(indexOf(m)));
            }
            s.WriteValue(uint32_t(links_.size()));
            for (const Link& k : links_) {
                s.WriteValue(int32_t(indexOf(k.holder)));
                s.WriteValue(int32_t(k.slot));
                s.WriteValue(int32_t(indexOf(k.map)));
            }
            s.EndChunk();
        }
        std::vector<uint8_t> body;
        // out is first touched after this succeeds, so a failed save leaves the caller's bytes
        // unchanged.
        if (!s.finish(body, error)) {
            return false;
        }
        // Eight bytes: the mark, then the version as a little-endian 32-bit number. Only its low
        // byte is filled in, so kVersion has to stay below 256. The body's chunks start at offset
        // 8, where Loader begins.
        out.assign({'K', 'V', 'H', 'S', uint8_t(kVersion), 0, 0, 0});
        out.insert(out.end(), body.begin(), body.end());
        return true;
    }

private:
    static bool holdsByReference(ReferenceTarget* holder, ReferenceTarget* t) {
        for (int i = 0; i < holder->NumRefs(); ++i) {
            if (holder->GetReference(i) == t) {
                return true;
            }
        }
        return false;
    }

    // Numbers targets in the order they are first met, a holder before what it holds. If A refers
    // to B and then C, and B also refers to C, the numbers are A 0, B 1, C 2. The entry is made
    // before the recursion, so shared targets appear once and cycles end. Nodes are left out
    // because they are saved and numbered apart.
    void visit(ReferenceTarget* t) {
        if (!t || t->SuperClassID() == BASENODE_CLASS_ID || targetIndex_.count(t)) {
            return;
        }
        targetIndex_[t] = int(targets_.size());
        targets_.push_back(t);
        for (int i = 0; i < t->NumRefs(); ++i) {
            visit(t->GetReference(i));
        }
    }

    // Gives the number a reference is saved as: targets first, nodes after the last target. With 5
    // targets, node 2 becomes 7, so targets_ must not grow once writing has begun. An empty
    // reference gives -1, and so does a target or node that is in neither list.
    int indexOf(ReferenceTarget* t) {
        if (!t) {
            return -1;
        }
        if (t->SuperClassID() == BASENODE_CLASS_ID) {
            auto it = nodeIndex_.find(static_cast<INode*>(t));
            return it == nodeIndex_.end() ? -1 : int(targets_.size()) + it->second;
        }
        auto it = targetIndex_.find(t);
        return it == targetIndex_.end() ? -1 : it->second;
    }

    int classIndex(ClassDesc* d, const std::string& stem) {
        for (size_t i = 0; i < classes_.size(); ++i) {
            if (classes_[i].desc == d) {
                return int(i);
            }
        }
        classes_.push_back({d->SuperClassID(), d->ClassID(), stem, d});
        if (!stem.empty() && std::find(modules_.begin(), modules_.end(), stem) == modules_.end()) {
            modules_.push_back(stem);
        }
        return int(classes_.size()) - 1;
    }

    // Returns -1 when the directory does not know the class. The first call for a class adds it to
    // classes_, which would be too late once CH_CLASSES is out; classify makes that first call, so
    // the calls in writeTarget only look up.
    int classOf(ReferenceTarget* t) {
        const ClassEntry* e = ClassDirectory::instance().find(t->SuperClassID(), t->ClassID());
        return e ? classIndex(e->desc, e->module ? e->module->stem() : "") : -1;
    }

    // Checks that a load can make the target again, and records the class it needs. A block is
    // made from its owner's class descriptor, so the owner's class is recorded in its place. The
    // host's attributes and containers are made by kind and need no class.
    bool classify(ReferenceTarget* t, std::string& error) {
        if (t->SuperClassID() == PARAMETER_BLOCK2_CLASS_ID) {
            ReferenceMaker* owner = static_cast<IParamBlock2*>(t)->GetOwner();
            if (owner && dynamic_cast<HostCustAttrib*>(owner)) {
                return true;
            }
            // An owner that is only a reference maker has no class to save.
            auto* target = dynamic_cast<ReferenceTarget*>(owner);
            if (!target || classOf(target) < 0) {
                error = "a parameter block whose owner's class is not known";
                return false;
            }
            return true;
        }
        if (dynamic_cast<HostCustAttrib*>(t) || t->ClassID() == CONTAINER_CLASS_ID) {
            return true;
        }
        if (classOf(t) < 0) {
            MSTR name;
            t->GetClassName(name);
            error = "the class of " + toUtf8(name) + " is not in the class directory";
            return false;
        }
        return true;
    }

    // Writes head, contents, slots and, if there is any, application data, the order readTarget
    // takes them in. The head alone must be enough to make the object, since the loader makes it
    // before it reads the rest.
    bool writeTarget(ISave& s, ReferenceTarget* t, std::string& error) {
        s.BeginChunk(CH_TARGET);
        s.BeginChunk(CH_TARGET_HEAD);
        const bool block = t->SuperClassID() == PARAMETER_BLOCK2_CLASS_ID;
        const bool attrib = dynamic_cast<HostCustAttrib*>(t) != nullptr;
        const bool container = !attrib && t->ClassID() == CONTAINER_CLASS_ID;
        if (block) {
            auto* b = static_cast<IParamBlock2*>(t);
            ReferenceMaker* owner = b->GetOwner();
            // A block's descriptor is found again by its owner's class and the block's id, so both
            // go into the head.
            s.WriteValue(uint8_t(K_BLOCK));
            s.WriteValue(int32_t(b->ID()));
            s.WriteValue(int32_t(dynamic_cast<HostCustAttrib*>(owner)
                                     ? kOwnerHostAttrib
                                     : classOf(static_cast<ReferenceTarget*>(owner))));
        } else if (attrib) {
            s.WriteValue(uint8_t(K_ATTRIB));
        } else if (container) {
            s.WriteValue(uint8_t(K_CONTAINER));
        } else {
            s.WriteValue(uint8_t(K_CLASS));
            s.WriteValue(int32_t(classOf(t)));
        }
        s.EndChunk();
        if (block) {
            auto* b = static_cast<IParamBlock2*>(t);
            s.BeginChunk(CH_BLOCK_PARAMS);
            const auto& values = b->rawValues();
            for (size_t i = 0; i < values.size(); ++i) {
                // rawValues runs parallel to paramdefs, so i serves both. The file carries the
                // parameter's id instead, which lets a load find it after the declarations have
                // been reordered.
                const ParamDef& def = b->GetDesc()->paramdefs[i];
                // A transient parameter leaves no chunk, so after a load it has whatever the newly
                // made block starts with.
                if (def.flags & P_TRANSIENT) {
                    continue;
                }
                s.BeginChunk(CH_BLOCK_PARAM);
                s.WriteValue(int32_t(def.ID));
                s.WriteValue(int32_t(def.type));
                s.WriteValue(int32_t(def.flags));
                s.WriteValue(uint32_t(values[i].size()));
                for (const IParamBlock2::Entry& e : values[i]) {
                    writeValue(s, def.type, e.value);
                    s.WriteValue(uint32_t(e.keys.size()));
                    for (const IParamBlock2::Key& k : e.keys) {
                        s.WriteValue(int32_t(k.t));
                        writeValue(s, def.type, k.v);
                    }
                }
                s.EndChunk();
            }
            s.EndChunk();
        } else if (attrib || container ||
                   (classOf(t) >= 0 && classes_[size_t(classOf(t))].stem.empty())) {
            // An empty stem marks a class of the host. The host's own kinds write plain data,
            // while a module's object gets a container in which it opens its own chunks;
            // readTarget repeats this choice and refuses the other form.
            s.BeginChunk(CH_OWN_DATA);
            if (t->Save(&s) != IO_OK) {
                error = "a target of the host could not save its data";
                return false;
            }
            s.EndChunk();
        } else {
            s.BeginChunk(CH_OWN_CHUNKS);
            if (t->Save(&s) != IO_OK) {
                MSTR name;
                t->GetClassName(name);
                error = toUtf8(name) + ": Save failed";
                return false;
            }
            s.EndChunk();
        }
        s.BeginChunk(CH_SLOTS);
        // One index per reference, with -1 for an empty one, so positions survive. The nodes and
        // maps of a block are saved here and not with its parameters.
        s.WriteValue(uint32_t(t->NumRefs()));
        for (int i = 0; i < t->NumRefs(); ++i) {
            s.WriteValue(int32_t(indexOf(t->GetReference(i))));
        }
        s.EndChunk();
        if (t->NumAppDataChunks() > 0) {
            // Per chunk: class id, super class, sub id, length, the bytes.
            s.BeginChunk(CH_APPDATA);
            s.WriteValue(uint32_t(t->NumAppDataChunks()));
            for (int i = 0; i < t->NumAppDataChunks(); ++i) {
                const AppDataChunk* c = t->AppDataChunkAt(i);
                s.WriteValue(uint32_t(c->classID.PartA()));
                s.WriteValue(uint32_t(c->classID.PartB()));
                s.WriteValue(uint32_t(c->superClassID));
                s.WriteValue(uint32_t(c->subID));
                s.WriteValue(uint32_t(c->length));
                ULONG written = 0;
                if (c->length && s.Write(c->data, c->length, &written) != IO_OK) {
                    error = "application data could not be written";
                    return false;
                }
            }
            s.EndChunk();
        }
        s.EndChunk();
        return true;
    }

    void writeNode(ISave& s, INode* n) {
        s.BeginChunk(CH_NODE);
        s.WriteWString(n->GetName());
        INode* parent = n->GetParentNode();
        // The parent is a position among the nodes alone, unlike the references below, which use
        // indexOf's shared numbering. A child of the root gets -1.
        s.WriteValue(int32_t(parent && !parent->IsRootNode() ? nodeIndex_[parent] : -1));
        for (int i = 0; i < 3; ++i) {
            s.WriteValue(int32_t(indexOf(n->GetReference(i))));
        }
        s.WriteValue(uint32_t(n->GetWireColor()));
        s.WriteValue(nodeFlags(n));
        s.WriteValue(n->constantVisibility());
        s.WriteValue(uint32_t(n->visibilityKeys().size()));
        for (const FloatKey& k : n->visibilityKeys()) {
            s.WriteValue(int32_t(k.time));
            s.WriteValue(k.value);
        }
        writeMatrix(s, n->constantLocalTM());
        s.WriteValue(uint32_t(n->localTMKeys().size()));
        for (const TransformKey& k : n->localTMKeys()) {
            s.WriteValue(int32_t(k.time));
            writeMatrix(s, k.tm);
        }
        writeMatrix(s, n->objectOffset());
        MSTR props;
        n->GetUserPropBuffer(props);
        s.WriteWString(props.data());
        s.EndChunk();
    }

    std::vector<INode*> nodes_;
    std::map<INode*, int> nodeIndex_;
    std::vector<ReferenceTarget*> targets_;
    std::map<ReferenceTarget*, int> targetIndex_;
    std::vector<SaveClass> classes_;
    std::vector<std::string> modules_;
    // A sub-map that its holder does not keep as a reference; slot is the number GetSubTexmap and
    // SetSubTexmap take.
    struct Link {
        MtlBase* holder;
        int slot;
        Texmap* map;
    };
    std::vector<Link> links_;
};

// ---- loading ----

// Keeps every target made by the load alive until the scene's own references hold them.
class LoadHolder : public ReferenceMaker {
public:
    int NumRefs() override { return int(slots.size()); }
    RefTargetHandle GetReference(int i) override { return slots[size_t(i)]; }
    void SetReference(int i, RefTargetHandle r) override { slots[size_t(i)] = r; }
    // The empty slot comes first because SetReference writes to an existing index without
    // extending the list.
    void hold(ReferenceTarget* t) {
        slots.push_back(nullptr);
        ReplaceReference(int(slots.size()) - 1, t);
    }
    std::vector<RefTargetHandle> slots;
};

struct LoadError {
    std::string message;
};

// Works in two stages: run reads the whole file into targets, nodes and lists of index numbers,
// then restore checks the numbers and links the objects. targets_ and slots_ grow in step, one
// entry per target, so a position means the same in both. The scene is changed while reading, so a
// throw leaves it half built and the caller has to reset it.
class Loader {
public:
    // Reading starts at offset 8, after the mark and the version. folders is kept by reference and
    // must outlive the loader.
    Loader(const std::vector<uint8_t>& bytes, const std::vector<std::string>& folders,
           uint32_t version)
        : l_(bytes, 8), folders_(folders) {
        l_.setFileVersion(version);
    }

    void run() {
        expect(CH_MODULES, true);
        while (open()) {
            need(l_.CurChunkID() == CH_MODULE && !l_.curChunkIsContainer(), "a module entry");
            std::u16string stem;
            io(l_.readWString(stem));
            // Has to come before CH_CLASSES, whose loop looks the module's classes up in the
            // directory.
            loadModule(utf16ToUtf8(stem));
            io(l_.CloseChunk());
        }
        io(l_.CloseChunk());
        expect(CH_CLASSES, true);
        while (open()) {
            need(l_.CurChunkID() == CH_CLASS && !l_.curChunkIsContainer(), "a class entry");
            uint32_t super = 0, a = 0, b = 0;
            std::u16string stem;
            io(l_.ReadValue(super));
            io(l_.ReadValue(a));
            io(l_.ReadValue(b));
            io(l_.readWString(stem));
            const ClassEntry* e = ClassDirectory::instance().find(super, Class_ID(a, b));
            char id[64];
            std::snprintf(id, sizeof id, "(0x%08X,0x%08X)", unsigned(a), unsigned(b));
            // Later chunks refer to classes by position, so a missing one cannot be skipped and
            // the load stops.
            if (!e) {
                throw LoadError{where() + "class " + id +
                                (stem.empty() ? "" : " of module \"" + utf16ToUtf8(stem) + "\"") +
                                " is not loaded"};
            }
            classes_.push_back(e->desc);
            io(l_.CloseChunk());
        }
        io(l_.CloseChunk());
        expect(CH_TIME, false);
        int32_t rate = 0, time = 0, start = 0, end = 0;
        io(l_.ReadValue(rate));
        io(l_.ReadValue(time));
        io(l_.ReadValue(start));
        io(l_.ReadValue(end));
        // The rate must divide TIME_TICKSPERSEC so that a frame is a whole number of ticks;
        // testing rate > 0 first keeps the remainder from dividing by zero.
        need(rate > 0 && rate <= TIME_TICKSPERSEC && TIME_TICKSPERSEC % rate == 0 && start <= end,
             "time settings");
        SetFrameRate(rate);
        HostCore::instance().SetTime(time);
        HostCore::instance().setAnimRange(Interval(start, end));
        io(l_.CloseChunk());
        expect(CH_TARGETS, true);
        while (open()) {
            need(l_.CurChunkID() == CH_TARGET && l_.curChunkIsContainer(), "a target");
            readTarget();
            io(l_.CloseChunk());
        }
        io(l_.CloseChunk());
        expect(CH_NODES, true);
        while (open()) {
            need(l_.CurChunkID() == CH_NODE && !l_.curChunkIsContainer(), "a node");
            readNode();
            io(l_.CloseChunk());
        }
        io(l_.CloseChunk());
        expect(CH_MATERIALS, false);
        uint32_t count = 0;
        io(l_.ReadValue(count));
        // Each index takes four bytes, so a chunk of 40 bytes cannot hold more than 10. Testing
        // the count against the length keeps a damaged file from asking for a huge list; the other
        // counts below are limited in the same way.
        need(count <= l_.CurChunkLength() / 4, "a material count");
        for (uint32_t i = 0; i < count; ++i) {
            int32_t index = 0;
            io(l_.ReadValue(index));
            materials_.push_back(index);
        }
        io(l_.CloseChunk());
        expect(CH_ELEMENTS, false);
        uint8_t active = 1;
        io(l_.ReadValue(active));
        io(l_.ReadValue(count));
        need(count <= l_.CurChunkLength() / 4, "a render element count");
        elementsActive_ = active != 0;
        for (uint32_t i = 0; i < count; ++i) {
            int32_t index = 0;
            io(l_.ReadValue(index));
            elements_.push_back(index);
        }
        io(l_.CloseChunk());
        expect(CH_CLASS_DATA, true);
        while (open()) {
            need(l_.CurChunkID() == CH_CLASS_DATA_ONE && l_.curChunkIsContainer(), "class data");
            expect(CH_CLASS_DATA_INDEX, false);
            int32_t index = 0;
            io(l_.ReadValue(index));
            need(index >= 0 && size_t(index) < classes_.size(), "a class index");
            io(l_.CloseChunk());
            expect(CH_CLASS_DATA_CHUNKS, true);
            // The class's own Load runs while the targets exist but their slots are not yet
            // linked, since restore comes later.
            io(classes_[size_t(index)]->Load(&l_));
            io(l_.CloseChunk());
            io(l_.CloseChunk());
        }
        io(l_.CloseChunk());
        // The chunks a scene writes only when it has their contents, in this order.
        bool more = open();
        // more means that a chunk is open and not yet read. Each test closes what it recognises
        // and opens the next, so either chunk may be missing but their order is fixed: maps
        // followed by atmospherics would leave an open chunk and be refused below.
        if (more && l_.CurChunkID() == CH_ATMOSPHERICS) {
            need(!l_.curChunkIsContainer(), "the atmospherics");
            uint32_t n = 0;
            io(l_.ReadValue(n));
            need(n <= l_.CurChunkLength() / 5, "an atmospheric count");
            for (uint32_t i = 0; i < n; ++i) {
                int32_t index = 0;
                uint8_t on = 1;
                io(l_.ReadValue(index));
                io(l_.ReadValue(on));
                atmospherics_.emplace_back(index, on != 0);
            }
            io(l_.CloseChunk());
            more = open();
        }
        if (more && l_.CurChunkID() == CH_MAPS) {
            need(!l_.curChunkIsContainer(), "the maps");
            uint32_t n = 0;
            io(l_.ReadValue(n));
            need(n <= l_.CurChunkLength() / 4, "a map count");
            for (uint32_t i = 0; i < n; ++i) {
                int32_t index = 0;
                io(l_.ReadValue(index));
                maps_.push_back(index);
            }
            io(l_.ReadValue(n));
            need(n <= l_.CurChunkLength() / 12, "a sub-map link count");
            for (uint32_t i = 0; i < n; ++i) {
                std::array<int32_t, 3> link{};
                for (int32_t& v : link) {
                    io(l_.ReadValue(v));
                }
                mapLinks_.push_back(link);
            }
            io(l_.CloseChunk());
            more = open();
        }
        if (more) {
            throw LoadError{where() + "an unexpected chunk after the class data"};
        }
        if (l_.OpenChunk() != IO_END) {
            throw LoadError{l_.error().empty() ? where() + "a chunk after the last one"
                                               : l_.error()};
        }
        // restore gives the scene its references while the holder still keeps the targets alive;
        // releasing them first would destroy them. The callbacks come last, when the links are in
        // place.
        restore();
        if (holder_) {                // a scene without targets made none
            holder_->DeleteAllRefs(); // targets nothing else holds go now
        }
        l_.runPostLoadCallbacks();
    }

    // Runs after a throw as well, and then before loadScene's catch block, so the targets read so
    // far lose the holder's references before the scene is reset. After a successful run those
    // references are already gone and only the holder is released.
    ~Loader() {
        if (holder_) {
            holder_->DeleteAllRefs();
            holder_->DeleteThis();
        }
    }

private:
    std::string where() { return "byte " + std::to_string(l_.offset()) + ": "; }

    void io(IOResult r) {
        if (r != IO_OK) {
            throw LoadError{l_.error().empty() ? where() + "a read failed" : l_.error()};
        }
    }

    // Throws when a condition on the file's contents fails. A text starting with "a " is used as
    // it stands, as in "not a node"; others get "valid" put in front, as in "not valid time
    // settings".
    void need(bool ok, const char* what) {
        if (!ok) {
            throw LoadError{where() + "not " + (std::strncmp(what, "a ", 2) ? "valid " : "") +
                            what};
        }
    }

    // False means the container or the file has no further chunk, which ends the callers' loops; a
    // real read error throws instead.
    bool open() {
        const IOResult r = l_.OpenChunk();
        if (r == IO_END) {
            return false;
        }
        io(r);
        return true;
    }

    void expect(USHORT id, bool container) {
        const IOResult r = l_.OpenChunk();
        if (r == IO_END) {
            throw LoadError{where() + "a chunk is missing"};
        }
        io(r);
        if (l_.CurChunkID() != id) {
            throw LoadError{where() + "an unexpected chunk"};
        }
        // An empty chunk passes with either setting of the container bit, as CH_MODULES may be
        // when a scene uses no module classes.
        if (l_.curChunkIsContainer() != container && l_.CurChunkLength() != 0) {
            throw LoadError{where() + (container ? "a container chunk without its container bit"
                                                 : "a data chunk with the container bit")};
        }
    }

    void loadModule(const std::string& stem) {
        if (!isPlainModuleStem(stem)) {
            throw LoadError{where() + "module \"" + stem + "\" refused: modules are named by stem"};
        }
        std::string error;
        const std::string path = findModule(stem, folders_, error);
        if (path.empty() || !ModuleRegistry::instance().load(path, error)) {
            throw LoadError{where() + error};
        }
    }

    // The holder takes its reference at once, so an exception later on cannot lose the target. The
    // position in targets_ becomes the target's index, which is why targets are made strictly in
    // file order.
    ReferenceTarget* make(ReferenceTarget* t) {
        if (!t) {
            throw LoadError{where() + "a target could not be made"};
        }
        if (!holder_) {
            holder_ = new LoadHolder;
        }
        holder_->hold(t);
        targets_.push_back(t);
        return t;
    }

    // Makes one target from its head, lets it read its contents and stores its slot numbers
    // without following them. Exactly one entry is added to targets_ and one to slots_, which
    // restore pairs by position.
    void readTarget() {
        expect(CH_TARGET_HEAD, false);
        uint8_t kind = 0;
        io(l_.ReadValue(kind));
        ReferenceTarget* t = nullptr;
        IParamBlock2* block = nullptr;
        switch (kind) {
        case K_CLASS: {
            int32_t index = 0;
            io(l_.ReadValue(index));
            need(index >= 0 && size_t(index) < classes_.size(), "a class index");
            std::string error;
            Animatable* a = createFromDesc(classes_[size_t(index)], TRUE, error);
            if (!a) {
                throw LoadError{where() + error};
            }
            t = make(static_cast<ReferenceTarget*>(a));
            break;
        }
        case K_BLOCK: {
            int32_t id = 0, owner = 0;
            io(l_.ReadValue(id));
            io(l_.ReadValue(owner));
            ParamBlockDesc2* desc = nullptr;
            if (owner == kOwnerHostAttrib) {
                desc = &HostCustAttrib::blockDesc();
            } else {
                need(owner >= 0 && size_t(owner) < classes_.size(), "an owner class index");
                auto* cd2 = dynamic_cast<ClassDesc2*>(classes_[size_t(owner)]);
                desc = cd2 ? cd2->GetParamBlockDescByID(short(id)) : nullptr;
            }
            // Comparing the ids again also catches what short(id) cuts off: 65539 would be looked
            // up as 3, but 65539 is not equal to a descriptor's 3.
            need(desc != nullptr && id == desc->ID, "a block of a known descriptor");
            // Made without an owner; restore sets it to the target whose slot holds the block.
            block = CreateParameterBlock2(desc, nullptr);
            t = make(block);
            break;
        }
        case K_ATTRIB:
            t = make(new HostCustAttrib(Class_ID(0, 0)));
            break;
        case K_CONTAINER:
            t = make(new ICustAttribContainer);
            break;
        default:
            need(false, "a target kind");
        }
        io(l_.CloseChunk());
        if (block) {
            expect(CH_BLOCK_PARAMS, true);
            while (open()) {
                need(l_.CurChunkID() == CH_BLOCK_PARAM && !l_.curChunkIsContainer(), "a parameter");
                readParam(block);
                io(l_.CloseChunk());
            }
            io(l_.CloseChunk());
        } else {
            const IOResult r = l_.OpenChunk();
            io(r == IO_END ? IO_ERROR : r);
            // The same choice the saver makes by the empty stem: a class that has no module, or a
            // kind made by the host itself, has plain data.
            const bool host =
                kind != K_CLASS ||
                !ClassDirectory::instance().find(t->SuperClassID(), t->ClassID()) ||
                !ClassDirectory::instance().find(t->SuperClassID(), t->ClassID())->module;
            need(l_.CurChunkID() == (host ? CH_OWN_DATA : CH_OWN_CHUNKS) &&
                     (l_.curChunkIsContainer() == !host || l_.CurChunkLength() == 0),
                 "the target's own data");
            IOResult loaded = IO_ERROR;
            // loadScene catches only LoadError, so whatever a target's Load throws is turned into
            // one here.
            try {
                loaded = t->Load(&l_);
            } catch (...) {
                throw LoadError{where() + "a target's Load threw"};
            }
            io(loaded);
            io(l_.CloseChunk());
        }
        expect(CH_SLOTS, false);
        uint32_t count = 0;
        io(l_.ReadValue(count));
        need(count <= l_.CurChunkLength() / 4, "a slot count");
        std::vector<int32_t> slots(count);
        for (int32_t& s : slots) {
            io(l_.ReadValue(s));
        }
        slots_.push_back(std::move(slots));
        io(l_.CloseChunk());
        if (open()) {
            need(l_.CurChunkID() == CH_APPDATA && !l_.curChunkIsContainer(), "application data");
            readAppData(t);
            io(l_.CloseChunk());
        }
    }

    // Every length is checked against what the chunk holds before anything is allocated.
    void readAppData(ReferenceTarget* t) {
        uint32_t count = 0;
        io(l_.ReadValue(count));
        // left counts the bytes after the count that are still unclaimed. For one entry of 6 bytes
        // the chunk holds 4 + 20 + 6 = 30: left starts at 26, allows at most 26 / 20 = 1 entry,
        // falls to 6 after the five header numbers, and the length 6 just fits.
        uint64_t left = l_.CurChunkLength() >= 4 ? l_.CurChunkLength() - 4 : 0;
        need(count <= left / 20, "an application data count");
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t a = 0, b = 0, sid = 0, sub = 0, length = 0;
            io(l_.ReadValue(a));
            io(l_.ReadValue(b));
            io(l_.ReadValue(sid));
            io(l_.ReadValue(sub));
            io(l_.ReadValue(length));
            left -= 20;
            need(length <= left, "an application data length");
            std::vector<uint8_t> bytes(length);
            ULONG got = 0;
            if (length) {
                io(l_.Read(bytes.data(), length, &got));
                need(got == length, "application data");
            }
            left -= length;
            t->AddAppDataChunk(Class_ID(a, b), sid, sub, length, bytes.data());
        }
    }

    void readParam(IParamBlock2* block) {
        int32_t id = 0, type = 0, flags = 0;
        uint32_t count = 0;
        io(l_.ReadValue(id));
        io(l_.ReadValue(type));
        io(l_.ReadValue(flags));
        io(l_.ReadValue(count));
        // Type codes depend on the version that wrote them, so the code is translated before it
        // decides how the values are read; a negative result is refused.
        type = savedTypeCode(type, l_.fileVersion());
        need(type >= 0 && knownType(type), "a parameter type");
        // Each entry takes at least its key count.
        need(count <= l_.CurChunkLength() / 4, "an entry count");
        std::vector<IParamBlock2::Entry> entries(count);
        for (IParamBlock2::Entry& e : entries) {
            io(readValue(l_, type, e.value));
            uint32_t keys = 0;
            io(l_.ReadValue(keys));
            need(keys <= l_.CurChunkLength() / 4, "a key count");
            for (uint32_t k = 0; k < keys; ++k) {
                IParamBlock2::Key key{};
                int32_t t = 0;
                io(l_.ReadValue(t));
                key.t = t;
                io(readValue(l_, type, key.v));
                // Times must rise strictly, so a repeated time is refused too: 0, 160, 160 fails
                // at the third key.
                need(e.keys.empty() || e.keys.back().t < key.t, "keys in ascending time");
                e.keys.push_back(std::move(key));
            }
        }
        // The values are read before the parameter is looked up, so damaged ones stop the load
        // even if the parameter would have been skipped.
        ParamBlockDesc2* desc = block->GetDesc();
        const int index = desc->IDtoIndex(ParamID(id));
        if (index < 0) {
            warn("warning: " + where() + "parameter " + std::to_string(id) + " of block \"" +
                 utf16ToUtf8(desc->int_name) + "\" is not declared; skipped");
            return;
        }
        const ParamDef& def = desc->paramdefs[size_t(index)];
        // The type has to match exactly, table bit included, and a single value must have exactly
        // one entry. A mismatch costs only this parameter, not the load.
        if (def.type != type || (!isTabType(type) && count != 1)) {
            warn("warning: " + where() + "parameter \"" + utf16ToUtf8(def.int_name) +
                 "\" was saved as another type; it keeps its default");
            return;
        }
        block->setRawEntries(size_t(index), std::move(entries));
    }

    // Reads the whole record before the node is created, so a damaged record adds no node. Parent
    // and references stay numbers until restore, because the parent may be a node further on in
    // the file.
    void readNode() {
        HostCore& core = HostCore::instance();
        std::u16string name;
        io(l_.readWString(name));
        int32_t parent = 0, refs[3] = {0, 0, 0};
        io(l_.ReadValue(parent));
        for (int32_t& r : refs) {
            io(l_.ReadValue(r));
        }
        uint32_t wire = 0;
        uint16_t flags = 0;
        float visibility = 1;
        io(l_.ReadValue(wire));
        io(l_.ReadValue(flags));
        io(l_.ReadValue(visibility));
        uint32_t count = 0;
        io(l_.ReadValue(count));
        need(count <= l_.CurChunkLength() / 8, "a visibility key count");
        std::vector<FloatKey> visKeys;
        for (uint32_t i = 0; i < count; ++i) {
            int32_t t = 0;
            float v = 0;
            io(l_.ReadValue(t));
            io(l_.ReadValue(v));
            need(visKeys.empty() || visKeys.back().time < t, "keys in ascending time");
            visKeys.push_back({t, v});
        }
        Matrix3 local, offset;
        io(readMatrix(l_, local));
        io(l_.ReadValue(count));
        // Four bytes of time and 48 of matrix per key.
        need(count <= l_.CurChunkLength() / 52, "a transform key count");
        std::vector<TransformKey> tmKeys;
        for (uint32_t i = 0; i < count; ++i) {
            int32_t t = 0;
            Matrix3 m;
            io(l_.ReadValue(t));
            io(readMatrix(l_, m));
            need(tmKeys.empty() || tmKeys.back().time < t, "keys in ascending time");
            tmKeys.push_back({t, m});
        }
        io(readMatrix(l_, offset));
        std::u16string props;
        io(l_.readWString(props));
        INode* n = core.CreateObjectNode(nullptr);
        n->SetName(name.c_str());
        n->SetWireColor(wire);
        setNodeFlags(n, flags);
        n->setVisibility(visibility);
        if (!visKeys.empty()) {
            n->setVisibilityKeys(std::move(visKeys));
        }
        n->setLocalTM(local);
        if (!tmKeys.empty()) {
            n->setLocalTMKeys(std::move(tmKeys));
        }
        n->setObjectOffset(offset);
        n->SetUserPropBuffer(MSTR(props));
        // The three lists grow together, so position n in each belongs to the same node.
        nodes_.push_back(n);
        nodeParents_.push_back(parent);
        nodeRefs_.push_back({refs[0], refs[1], refs[2]});
    }

    // The inverse of Saver::indexOf. With 5 targets and 3 nodes, 0 to 4 are targets, 5 to 7 nodes
    // and -1 an empty reference; 8 or -2 throws. It is right only after the reading is finished,
    // since the first node's number depends on how many targets there are.
    ReferenceTarget* resolve(int32_t index, const char* what) {
        if (index == -1) {
            return nullptr;
        }
        if (index >= 0 && size_t(index) < targets_.size()) {
            return targets_[size_t(index)];
        }
        if (index >= 0 && size_t(index) < targets_.size() + nodes_.size()) {
            return nodes_[size_t(index) - targets_.size()];
        }
        throw LoadError{"target index " + std::to_string(index) + " of " + what + " out of range"};
    }

    // A slot takes a target of the kind it holds (its class casts what it is given): a node
    // or a map (by the parameter) in a parameter block, an attribute in a container, else the kind
    // the class put there when it was made.
    static bool fitsSlot(ReferenceTarget& target, int i, ReferenceTarget* r) {
        if (!r) {
            return true;
        }
        if (target.SuperClassID() == PARAMETER_BLOCK2_CLASS_ID) {
            const int kind = static_cast<IParamBlock2&>(target).slotType(i);
            return r->SuperClassID() == (kind == TYPE_TEXMAP ? TEXMAP_CLASS_ID
                                         : kind == TYPE_MTL  ? MATERIAL_CLASS_ID
                                                             : BASENODE_CLASS_ID);
        }
        if (target.ClassID() == CONTAINER_CLASS_ID) {
            return r->SuperClassID() == CUST_ATTRIB_CLASS_ID;
        }
        // What the new object has in the slot shows the kind its class expects; when the class
        // left it empty there is nothing to compare and the target is accepted.
        ReferenceTarget* made = target.GetReference(i);
        return !made || made->SuperClassID() == r->SuperClassID();
    }

    // Links what was read: the targets' slots, the nodes' references, the hierarchy, then the
    // scene's lists of materials, elements, atmospherics and maps. An index is resolved and its
    // kind checked before it is used, because the number alone does not tell what class it names.
    void restore() {
        for (size_t t = 0; t < targets_.size(); ++t) {
            const std::vector<int32_t>& slots = slots_[t];
            ReferenceTarget* target = targets_[t];
            // Fewer slots than the class has are accepted; the remaining ones keep what the new
            // object put there.
            if (int(slots.size()) > target->NumRefs()) {
                throw LoadError{"target " + std::to_string(t) + " has more reference slots than " +
                                "its class holds"};
            }
            for (size_t i = 0; i < slots.size(); ++i) {
                if (slots[i] == int32_t(t)) {
                    throw LoadError{"a reference slot of target " + std::to_string(t) +
                                    " names itself"};
                }
                ReferenceTarget* r = resolve(slots[i], "a reference slot");
                if (!fitsSlot(*target, int(i), r)) {
                    throw LoadError{"a reference slot of target " + std::to_string(t) +
                                    " names a target of another kind"};
                }
                // An index of -1 replaces a default the class made with an empty slot, so what was
                // saved empty comes back empty.
                target->ReplaceReference(int(i), r);
                // A block belongs to the target that holds it.
                if (r && r->SuperClassID() == PARAMETER_BLOCK2_CLASS_ID &&
                    !static_cast<IParamBlock2*>(r)->GetOwner()) {
                    // The first holder in file order becomes the owner; a block that already has
                    // one keeps it.
                    static_cast<IParamBlock2*>(r)->SetOwner(target);
                }
            }
        }
        for (size_t n = 0; n < nodes_.size(); ++n) {
            const auto& refs = nodeRefs_[n];
            ReferenceTarget* object = resolve(refs[0], "a node's object");
            ReferenceTarget* mtl = resolve(refs[1], "a node's material");
            ReferenceTarget* attribs = resolve(refs[2], "a node's attributes");
            // Any object: geometry, helpers, lights, cameras, derived objects.
            if ((object && !dynamic_cast<Object*>(object)) ||
                (mtl && mtl->SuperClassID() != MATERIAL_CLASS_ID) ||
                (attribs && attribs->ClassID() != CONTAINER_CLASS_ID)) {
                throw LoadError{"node " + std::to_string(n) +
                                " refers to a target of another kind"};
            }
            nodes_[n]->ReplaceReference(0, object);
            nodes_[n]->ReplaceReference(1, mtl);
            nodes_[n]->ReplaceReference(2, attribs);
        }
        // Following parents from a node must reach -1 within about as many steps as there are
        // nodes; otherwise the chain loops. With two nodes that name each other, up goes 1, 0, 1,
        // 0 and the step count reaches 3, above 2, which throws. This is done before the first
        // AttachChild, so a loop is never built.
        for (size_t n = 0; n < nodes_.size(); ++n) {
            int32_t up = nodeParents_[n];
            for (size_t steps = 0; up != -1; ++steps) {
                if (up < 0 || size_t(up) >= nodes_.size() || steps > nodes_.size()) {
                    throw LoadError{"node " + std::to_string(n) +
                                    " has a parent out of range or a "
                                    "parent chain that loops"};
                }
                up = nodeParents_[size_t(up)];
            }
        }
        for (size_t n = 0; n < nodes_.size(); ++n) {
            if (nodeParents_[n] >= 0) {
                nodes_[size_t(nodeParents_[n])]->AttachChild(nodes_[n], 0);
            }
        }
        HostCore& core = HostCore::instance();
        for (int32_t m : materials_) {
            ReferenceTarget* t = resolve(m, "the material library");
            if (!t || t->SuperClassID() != MATERIAL_CLASS_ID) {
                throw LoadError{"the material library names a target that is no material"};
            }
            core.addMaterial(static_cast<Mtl*>(t));
        }
        IRenderElementMgr* mgr = core.GetRenderElementMgr(RS_Production);
        mgr->SetElementsActive(elementsActive_);
        for (int32_t e : elements_) {
            ReferenceTarget* t = resolve(e, "the render elements");
            if (!t || t->SuperClassID() != RENDER_ELEMENT_CLASS_ID) {
                throw LoadError{"the render elements name a target that is no render element"};
            }
            mgr->AddRenderElement(static_cast<IRenderElement*>(t));
        }
        for (const auto& [index, on] : atmospherics_) {
            ReferenceTarget* t = resolve(index, "the atmospherics");
            if (!t || t->SuperClassID() != ATMOSPHERIC_CLASS_ID) {
                throw LoadError{"the atmospherics name a target that is no atmospheric"};
            }
            auto* a = static_cast<Atmospheric*>(t);
            a->SetActive(on);
            core.AddAtmosphere(a);
        }
        std::vector<Texmap*> maps;
        for (int32_t m : maps_) {
            ReferenceTarget* t = resolve(m, "the maps");
            if (!t || t->SuperClassID() != TEXMAP_CLASS_ID) {
                throw LoadError{"the maps name a target that is no map"};
            }
            maps.push_back(static_cast<Texmap*>(t));
            core.addMap(maps.back());
        }
        for (const auto& [holder, slot, map] : mapLinks_) {
            // An index of -1 resolves to null and a target of another class casts to null; both
            // are refused below.
            auto* h = dynamic_cast<MtlBase*>(resolve(holder, "a sub-map link"));
            auto* m = dynamic_cast<Texmap*>(resolve(map, "a sub-map link"));
            // The scene keeps the linked map: one it does not keep would go with the load.
            if (!h || !m || slot < 0 || slot >= h->NumSubTexmaps() ||
                std::find(maps.begin(), maps.end(), m) == maps.end()) {
                throw LoadError{"a sub-map link names no map slot or a map the scene does not "
                                "keep"};
            }
            h->SetSubTexmap(slot, m);
        }
    }

    ILoad l_;
    const std::vector<std::string>& folders_;
    std::vector<ClassDesc*> classes_;
    std::vector<ReferenceTarget*> targets_;
    std::vector<std::vector<int32_t>> slots_;
    std::vector<INode*> nodes_;
    // Positions in nodes_, or -1 for a child of the root.
    std::vector<int32_t> nodeParents_;
    std::vector<std::array<int32_t, 3>> nodeRefs_;
    std::vector<int32_t> materials_;
    std::vector<int32_t> elements_;
    std::vector<std::pair<int32_t, bool>> atmospherics_; // target index, the host's switch
    std::vector<int32_t> maps_;
    std::vector<std::array<int32_t, 3>> mapLinks_; // holder, slot, map
    bool elementsActive_ = true;
    LoadHolder* holder_ = nullptr;
};

} // namespace

// A new Saver for each call, because its lists must start empty.
bool saveScene(std::vector<uint8_t>& out, std::string& error) {
    return Saver().run(out, error);
}

// The scene is emptied before the header is looked at, so a refused file also leaves an empty
// scene rather than the former one.
bool loadScene(const std::vector<uint8_t>& bytes, const std::vector<std::string>& folders,
               std::string& error) {
    HostCore::instance().resetScene();
    if (bytes.size() < 8 || std::memcmp(bytes.data(), "KVHS", 4) != 0) {
        error =
            bytes.size() < 4 ? "byte 0: the file is too short" : "byte 0: not a saved host scene";
        return false;
    }
    // The lowest byte comes first: 1, 0, 0, 0 gives version 1.
    const uint32_t version = uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 |
                             uint32_t(bytes[6]) << 16 | uint32_t(bytes[7]) << 24;
    if (version != 1 && version != kVersion) {
        error = "byte 4: version " + std::to_string(version) + " is not known";
        return false;
    }
    try {
        Loader loader(bytes, folders, version);
        loader.run();
        return true;
    } catch (const LoadError& e) {
        error = e.message;
    }
    // Reading sets the time and creates nodes before it can fail, so what was built has to be
    // cleared. The loader is already destroyed at this point.
    HostCore::instance().resetScene();
    return false;
}

} // namespace KovaHost
