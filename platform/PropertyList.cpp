#include "platform/PropertyList.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <plist/plist.h>

namespace corvessa::platform {

namespace {

struct NodeFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeFree>;

struct MallocFree {
    void operator()(void* p) const { std::free(p); }
};

template <typename T>
const T& expect(const auto& value, const char* what) {
    if (auto* p = std::get_if<T>(&value)) return *p;
    throw PropertyListError(std::string("property list value is not ") + what);
}

// Nested containers are walked by recursion; records are small and authenticated before they
// are parsed, and the depth is bounded to keep a hostile tree from exhausting the stack.
constexpr int kMaximumDepth = 64;

Node toNode(const PropertyList& value, int depth) {
    if (depth > kMaximumDepth) throw PropertyListError("property list nested too deeply");
    switch (value.type()) {
        case PropertyList::Type::boolean: return Node(plist_new_bool(value.asBoolean() ? 1 : 0));
        case PropertyList::Type::integer: return Node(plist_new_uint(value.asUInt64()));
        case PropertyList::Type::string: {
            const std::string& s = value.asString();
            if (s.find('\0') != std::string::npos) throw PropertyListError("string holds a zero byte");
            return Node(plist_new_string(s.c_str()));
        }
        case PropertyList::Type::data: {
            const auto& d = value.asData();
            return Node(plist_new_data(reinterpret_cast<const char*>(d.data()), d.size()));
        }
        case PropertyList::Type::array: {
            Node node(plist_new_array());
            for (const auto& item : value.asArray()) plist_array_append_item(node.get(), toNode(item, depth + 1).release());
            return node;
        }
        case PropertyList::Type::dictionary: {
            Node node(plist_new_dict());
            for (const auto& [key, item] : value.asDictionary()) {
                if (key.find('\0') != std::string::npos) throw PropertyListError("key holds a zero byte");
                plist_dict_set_item(node.get(), key.c_str(), toNode(item, depth + 1).release());
            }
            return node;
        }
    }
    throw PropertyListError("unknown property list type");
}

PropertyList fromNode(plist_t node, int depth) {
    if (!node) throw PropertyListError("missing property list node");
    if (depth > kMaximumDepth) throw PropertyListError("property list nested too deeply");
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t v = 0;
            plist_get_bool_val(node, &v);
            return PropertyList::boolean(v != 0);
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return PropertyList::unsignedInteger(v);
        }
        case PLIST_STRING: {
            char* raw = nullptr;
            plist_get_string_val(node, &raw);
            std::unique_ptr<char, MallocFree> owned(raw);
            if (!raw) throw PropertyListError("unreadable string");
            return PropertyList::string(raw);
        }
        case PLIST_DATA: {
            char* raw = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &raw, &length);
            std::unique_ptr<char, MallocFree> owned(raw);
            if (!raw && length) throw PropertyListError("unreadable data");
            auto* bytes = reinterpret_cast<const uint8_t*>(raw);
            return PropertyList::data(PropertyList::Data(bytes, bytes + length));
        }
        case PLIST_ARRAY: {
            PropertyList::Array items;
            uint32_t count = plist_array_get_size(node);
            items.reserve(count);
            for (uint32_t i = 0; i < count; ++i) items.push_back(fromNode(plist_array_get_item(node, i), depth + 1));
            return PropertyList::array(std::move(items));
        }
        case PLIST_DICT: {
            PropertyList::Dictionary members;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            std::unique_ptr<void, MallocFree> ownedIter(iter);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iter, &key, &item);
                std::unique_ptr<char, MallocFree> ownedKey(key);
                if (!item) break;
                if (!key) throw PropertyListError("unreadable key");
                members.insert_or_assign(std::string(key), fromNode(item, depth + 1));
            }
            return PropertyList::dictionary(std::move(members));
        }
        default:
            throw PropertyListError("unsupported property list type");
    }
}

}  // namespace

bool PropertyList::asBoolean() const { return expect<bool>(value_, "a Boolean"); }
uint64_t PropertyList::asUInt64() const { return expect<Integer>(value_, "an integer").bits; }
int64_t PropertyList::asInt64() const { return int64_t(expect<Integer>(value_, "an integer").bits); }
const std::string& PropertyList::asString() const { return expect<std::string>(value_, "a string"); }
const PropertyList::Data& PropertyList::asData() const { return expect<Data>(value_, "data"); }
const PropertyList::Array& PropertyList::asArray() const { return expect<Array>(value_, "an array"); }
const PropertyList::Dictionary& PropertyList::asDictionary() const {
    return expect<Dictionary>(value_, "a dictionary");
}
PropertyList::Dictionary& PropertyList::asDictionary() {
    if (auto* p = std::get_if<Dictionary>(&value_)) return *p;
    throw PropertyListError("property list value is not a dictionary");
}

const PropertyList& PropertyList::at(std::string_view key) const {
    if (const PropertyList* found = find(key)) return *found;
    throw PropertyListError("missing key " + std::string(key));
}

const PropertyList* PropertyList::find(std::string_view key) const {
    const auto& members = asDictionary();
    auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

void PropertyList::set(std::string key, PropertyList value) {
    asDictionary().insert_or_assign(std::move(key), std::move(value));
}

std::vector<uint8_t> PropertyList::encodeBinary() const {
    Node node = toNode(*this, 0);
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_bin(node.get(), &raw, &length);
    std::unique_ptr<char, MallocFree> owned(raw);
    if (!raw || length == 0) throw PropertyListError("property list encoding failed");
    auto* bytes = reinterpret_cast<const uint8_t*>(raw);
    return std::vector<uint8_t>(bytes, bytes + length);
}

PropertyList PropertyList::decodeBinary(std::span<const uint8_t> bytes) {
    static constexpr char kMagic[] = "bplist00";
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, 8) != 0)
        throw PropertyListError("not a binary property list");
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw PropertyListError("property list too large");
    plist_t raw = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), uint32_t(bytes.size()), &raw);
    Node node(raw);
    if (!raw) throw PropertyListError("malformed binary property list");
    return fromNode(raw, 0);
}

}  // namespace corvessa::platform
