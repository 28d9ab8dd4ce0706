#pragma once
// Property-list values and their binary form over libplist. The tree holds the six types the
// stored records use: Booleans, integers, strings, data, arrays and dictionaries.
//
// Integers are kept as their 64-bit pattern: the binary format stores eight-byte integers
// signed, so a negative value written through asInt64 reads back unchanged, and so does an
// unsigned value of 2^63 or more through asUInt64.
//
// Reading is strict: an accessor of the wrong type, or a missing dictionary key, throws
// PropertyListError, so a decoder that walks the tree refuses a record with a missing key or a
// value of another type.
#include <cstdint>
#include <map>
#include <utility>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvessa::platform {

struct PropertyListError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class PropertyList {
public:
    using Data = std::vector<uint8_t>;
    using Array = std::vector<PropertyList>;
    using Dictionary = std::map<std::string, PropertyList, std::less<>>;

    enum class Type { boolean, integer, string, data, array, dictionary };

    PropertyList() : value_(Dictionary{}) {}
    static PropertyList boolean(bool value) { return PropertyList(std::in_place_index<0>, value); }
    static PropertyList unsignedInteger(uint64_t value) { return PropertyList(std::in_place_index<1>, Integer{value}); }
    static PropertyList integer(int64_t value) { return PropertyList(std::in_place_index<1>, Integer{uint64_t(value)}); }
    static PropertyList string(std::string value) { return PropertyList(std::in_place_index<2>, std::move(value)); }
    static PropertyList data(Data value) { return PropertyList(std::in_place_index<3>, std::move(value)); }
    static PropertyList array(Array value = {}) { return PropertyList(std::in_place_index<4>, std::move(value)); }
    static PropertyList dictionary(Dictionary value = {}) {
        return PropertyList(std::in_place_index<5>, std::move(value));
    }

    Type type() const { return Type(value_.index()); }
    bool is(Type t) const { return type() == t; }

    bool asBoolean() const;
    uint64_t asUInt64() const;
    int64_t asInt64() const;
    const std::string& asString() const;
    const Data& asData() const;
    const Array& asArray() const;
    const Dictionary& asDictionary() const;
    Dictionary& asDictionary();

    // Dictionary members: at throws when the key is missing; find gives null instead.
    const PropertyList& at(std::string_view key) const;
    const PropertyList* find(std::string_view key) const;
    void set(std::string key, PropertyList value);

    // Binary property list ("bplist00"). Throws PropertyListError; strings holding a zero byte
    // cannot be stored.
    std::vector<uint8_t> encodeBinary() const;
    // Parses a binary property list; throws PropertyListError on malformed input or a value of
    // a type the tree does not hold.
    static PropertyList decodeBinary(std::span<const uint8_t> bytes);

    friend bool operator==(const PropertyList&, const PropertyList&) = default;

private:
    struct Integer {
        uint64_t bits;
        friend bool operator==(const Integer&, const Integer&) = default;
    };
    using Value = std::variant<bool, Integer, std::string, Data, Array, Dictionary>;
    template <size_t I, typename T>
    PropertyList(std::in_place_index_t<I> index, T&& value) : value_(index, std::forward<T>(value)) {}

    Value value_;
};

}  // namespace corvessa::platform
