/*
 * Gives attribute names ids and reads a hit object's value by key. Objects are added first; a name
 * then resolves to a counted key, whose id the provider turns back into a name to look up in its
 * own object's table.
 */
#include "platform/kova/render/attribute_registry.h"

namespace KUtils {

void ObjectAttributes::set(const std::string& name, const AttributeValue& value) {
    // A value of kind none still creates an entry, so addObject registers its name.
    values_[name].assign(value);
}

const AttributeValue* ObjectAttributes::find(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
}

SceneAttributeRegistry::~SceneAttributeRegistry() {
    // Drops only the registry's reference; a key a caller still holds lives until its release.
    for (auto& [name, key] : keys_)
        key->release();
}

void SceneAttributeRegistry::addObject(const ObjectAttributes& attributes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, value] : attributes.all()) {
        if (keys_.count(name))
            continue;
        names_.push_back(name);
        // The size is taken after the push, so the first name gets id 1 and sits at index 0.
        keys_[name] = new AttributeKey(int32_t(names_.size()));
    }
}

AttributeKey* SceneAttributeRegistry::resolve(const CharString& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = keys_.find(name.c_str());
    if (it == keys_.end())
        return nullptr;
    it->second->addRef();
    return it->second;
}

const std::string* SceneAttributeRegistry::nameOf(int32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id < 1 || size_t(id) > names_.size())
        return nullptr;
    return &names_[size_t(id) - 1];
}

int ObjectAttributeProvider::readAttribute(const KovaContext&, AttributeKey* key,
                                           AttributeValue& out) {
    if (!key || !registry_ || !attributes_)
        return 0;
    const std::string* name = registry_->nameOf(key->id());
    const AttributeValue* value = name ? attributes_->find(*name) : nullptr;
    if (!value)
        return 0;
    out.assign(*value);
    // An entry of kind none answers 0, like a missing one.
    return out.kind != AttributeValue::kNone;
}

} // namespace KUtils
