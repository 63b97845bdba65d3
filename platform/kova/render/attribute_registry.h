// The renderer's scene-object attributes: each object's named values, the scene's registry
// that resolves a name to a counted key (only names some object carries), and the
// node-attribute provider a hit's shade data answers for its object.
#pragma once

#include "core/plugin_base.h"
#include "platform/kova/render/attribute_value.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KUtils {

class KovaContext;

constexpr int64_t kNodeAttributeProviderId = 2019111401;

// One object's attributes by name.
class ObjectAttributes {
public:
    void set(const std::string& name, const AttributeValue& value);
    const AttributeValue* find(const std::string& name) const;
    const std::map<std::string, AttributeValue>& all() const { return values_; }

private:
    std::map<std::string, AttributeValue> values_;
};

// Names to keys with ids 1, 2, ... in the order the objects brought them.
class SceneAttributeRegistry final : public AttributeRegistry {
public:
    SceneAttributeRegistry() = default;
    ~SceneAttributeRegistry();
    SceneAttributeRegistry(const SceneAttributeRegistry&) = delete;
    SceneAttributeRegistry& operator=(const SceneAttributeRegistry&) = delete;

    // Registers every name of an object's table.
    void addObject(const ObjectAttributes& attributes);
    // A reference the caller releases, or null for a name no object carries.
    AttributeKey* resolve(const CharString& name) override;
    // The name of a key's id; null for an id this registry did not give.
    const std::string* nameOf(int32_t id) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, AttributeKey*> keys_;
    std::vector<std::string> names_; // by id - 1
};

// The read of a hit object's attribute by key: non-zero when the record was filled.
class NodeAttributeProvider : public PluginInterface {
public:
    int getInterfaceID() const override { return int(kNodeAttributeProviderId); }
    virtual int readAttribute(const KovaContext& ctx, AttributeKey* key, AttributeValue& out) = 0;
};

// The provider over one object's table, naming keys through the scene's registry.
class ObjectAttributeProvider final : public NodeAttributeProvider {
public:
    ObjectAttributeProvider(PluginBase* owner, const SceneAttributeRegistry* registry,
                            std::shared_ptr<const ObjectAttributes> attributes)
        : owner_(owner), registry_(registry), attributes_(std::move(attributes)) {}
    PluginBase* getPlugin() const override { return owner_; }
    int readAttribute(const KovaContext& ctx, AttributeKey* key, AttributeValue& out) override;

private:
    PluginBase* owner_;
    const SceneAttributeRegistry* registry_;
    std::shared_ptr<const ObjectAttributes> attributes_;
};

} // namespace KUtils
