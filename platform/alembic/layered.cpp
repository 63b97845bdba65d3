/*
 * Builds one new archive index out of several, leaving the inputs unchanged. run() first folds the
 * time samplings together and records, per layer, how old indices map to merged ones. It then
 * walks the object trees from the top: object() groups children by name and recurses, compound()
 * does the same for properties, and simple() copies a leaf property and moves it to its merged
 * time sampling. The maps must be complete before the walk starts, because simple() looks them up.
 * Instances are resolved last, on the finished tree.
 */
#include "platform/alembic/layered.h"

#include <map>

namespace Alembic::AbcCoreAbstract {

namespace {

constexpr size_t kMaxDepth = 256;

struct Layer {
    std::vector<uint32_t> timeSamplingMap; // this layer's index -> the merged index
};

class Merger {
public:
    explicit Merger(const std::vector<ArchiveIndexPtr>& layers) : m_inputs(layers) {}

    ArchiveIndexPtr run() {
        auto out = std::make_shared<ArchiveIndex>();
        out->name = m_inputs[0]->name;
        m_out = out.get();
        for (const auto& in : m_inputs) {
            Layer layer;
            for (size_t i = 0; i < in->timeSamplings.size(); ++i) {
                // An input may list fewer maxSamples entries than samplings. A missing one counts
                // as 0, which cannot raise the merged maximum.
                layer.timeSamplingMap.push_back(timeSampling(
                    in->timeSamplings[i], i < in->maxSamples.size() ? in->maxSamples[i] : 0));
            }
            m_layers.push_back(std::move(layer));
            out->metaData.appendOnlyUnique(in->metaData);
            out->libraryVersion = std::max(out->libraryVersion, in->libraryVersion);
            // Leaf properties copied by simple() still refer to sample data of the inputs, so what
            // the inputs hold on to is carried into the merged index.
            for (const auto& keep : in->keepAlive) {
                out->keepAlive.push_back(keep);
            }
            out->warnings.insert(out->warnings.end(), in->warnings.begin(), in->warnings.end());
        }
        std::vector<Part> tops;
        for (size_t i = 0; i < m_inputs.size(); ++i) {
            tops.push_back({m_inputs[i]->top.get(), i});
        }
        out->top = object(tops, 0);
        resolveInstances(*out);
        return out;
    }

private:
    // Borrows a node from an input index. The layer number travels with it so that simple() can
    // find the right time sampling map further down.
    struct Part {
        const ObjectNode* node;
        size_t layer;
    };
    struct PropPart {
        const PropertyNode* node;
        size_t layer;
    };

    // Returns the merged index for ts, adding it when no equal one is there. If the first archive
    // has samplings d, s and the second d, t, the merged list is d, s, t and the second layer's
    // map is {0, 2}.
    uint32_t timeSampling(const TimeSamplingPtr& ts, index_t maxSamples) {
        for (size_t i = 0; i < m_out->timeSamplings.size(); ++i) {
            if (*m_out->timeSamplings[i] == *ts) {
                m_out->maxSamples[i] = std::max(m_out->maxSamples[i], maxSamples);
                return static_cast<uint32_t>(i);
            }
        }
        m_out->timeSamplings.push_back(ts);
        m_out->maxSamples.push_back(maxSamples);
        return static_cast<uint32_t>(m_out->timeSamplings.size() - 1);
    }

    ObjectNodePtr object(const std::vector<Part>& parts, size_t depth) {
        // The top is depth 0, so depth 256 still passes and 257 throws, which bounds the
        // recursion.
        if (depth > kMaxDepth) {
            Util::fail("layered objects nested deeper than " + std::to_string(kMaxDepth));
        }
        auto node = std::make_shared<ObjectNode>();
        node->name = parts[0].node->name;
        for (const Part& p : parts) {
            node->metaData.appendOnlyUnique(p.node->metaData);
        }
        // With several parts the instance source is dropped along with the digests.
        if (parts.size() == 1) {
            node->propertiesHash = parts[0].node->propertiesHash;
            node->childrenHash = parts[0].node->childrenHash;
            node->instanceSource = parts[0].node->instanceSource;
        }
        std::vector<PropPart> props;
        for (const Part& p : parts) {
            props.push_back({p.node->properties.get(), p.layer});
        }
        node->properties = compound(props[0].node->header, props, 0);
        // Children by name in order of first appearance; prune and replace as they come.
        std::vector<std::string> order;
        std::map<std::string, std::vector<Part>> byName;
        for (const Part& p : parts) {
            for (const auto& child : p.node->children) {
                const MetaData& md = child->metaData;
                auto found = byName.find(child->name);
                // Prune is tested before replace, so a child holding both is pruned. The name
                // leaves the order list too: given x and y, a prune of x and then x again from a
                // third archive, the result is y, x.
                if (md.get("prune") == "1") {
                    if (found != byName.end()) {
                        byName.erase(found);
                        std::erase(order, child->name);
                    }
                    continue;
                }
                if (found == byName.end()) {
                    order.push_back(child->name);
                    byName[child->name] = {{child.get(), p.layer}};
                } else if (md.get("replace") == "1") {
                    // The order list is left alone, so the replacement keeps the old position. A
                    // name not seen before takes the branch above, where replace=1 has no effect.
                    found->second = {{child.get(), p.layer}};
                } else {
                    found->second.push_back({child.get(), p.layer});
                }
            }
        }
        for (const auto& name : order) {
            node->children.push_back(object(byName[name], depth + 1));
        }
        return node;
    }

    PropertyNodePtr compound(const PropertyHeader& header, const std::vector<PropPart>& parts,
                             size_t depth) {
        if (depth > kMaxDepth) {
            Util::fail("layered compounds nested deeper than " + std::to_string(kMaxDepth));
        }
        auto node = std::make_shared<PropertyNode>();
        node->header = header;
        // The last part with non-empty metadata supplies it whole; keys are not combined as they
        // are for objects.
        for (const PropPart& p : parts) {
            if (!p.node->header.getMetaData().empty()) {
                node->header = p.node->header;
            }
        }
        node->header = PropertyHeader(parts[0].node->header.getName(), kCompoundProperty,
                                      node->header.getMetaData());
        node->source = parts[0].node->source;
        std::vector<std::string> order;
        std::map<std::string, std::vector<PropPart>> byName;
        for (const PropPart& p : parts) {
            for (const auto& child : p.node->children) {
                const std::string& name = child->header.getName();
                auto found = byName.find(name);
                if (found == byName.end()) {
                    order.push_back(name);
                    byName[name] = {{child.get(), p.layer}};
                } else if (child->header.isCompound() &&
                           found->second.back().node->header.isCompound()) {
                    found->second.push_back({child.get(), p.layer});
                } else {
                    // One side is not a compound, so the earlier parts are dropped. A list longer
                    // than one therefore holds nothing but compounds, and the loop below can judge
                    // it by its last entry.
                    found->second = {{child.get(), p.layer}};
                }
            }
        }
        for (const auto& name : order) {
            const auto& list = byName[name];
            if (list.back().node->header.isCompound()) {
                node->children.push_back(compound(list[0].node->header, list, depth + 1));
            } else {
                node->children.push_back(simple(list.back()));
            }
        }
        node->indexChildren();
        return node;
    }

    // The header carries a time sampling of its own, so it is rebuilt together with the index;
    // changing one alone would make them disagree. The checked lookup throws when the input's
    // index is out of range.
    PropertyNodePtr simple(const PropPart& p) {
        auto node = std::make_shared<PropertyNode>(*p.node);
        uint32_t ts = m_layers[p.layer].timeSamplingMap.at(p.node->timeSamplingIndex);
        node->timeSamplingIndex = ts;
        const PropertyHeader& h = p.node->header;
        node->header = PropertyHeader(h.getName(), h.getPropertyType(), h.getMetaData(),
                                      h.getDataType(), m_out->timeSamplings[ts]);
        return node;
    }

    // A reference, so the caller's vector must outlive the merger.
    const std::vector<ArchiveIndexPtr>& m_inputs;
    // In the order of m_inputs, so a part's layer number indexes both.
    std::vector<Layer> m_layers;
    ArchiveIndex* m_out = nullptr;
};

} // namespace

ArchiveIndexPtr layerIndices(const std::vector<ArchiveIndexPtr>& layers) {
    if (layers.empty()) {
        Util::fail("no archives to layer");
    }
    return Merger(layers).run();
}

} // namespace Alembic::AbcCoreAbstract
