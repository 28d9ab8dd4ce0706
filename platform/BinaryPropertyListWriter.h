#pragma once
// Writes a binary property list ("bplist00") straight from the caller's values, without a tree,
// for records that are written whole many times over (a transaction plan after every step).
// The bytes are those PropertyList::encodeBinary gives for the same tree: objects numbered in
// document order (a container before its members, a dictionary's key before its value),
// Booleans, integers, strings and keys written once and referred to again, data and containers
// never shared, and dictionary members in the order given (PropertyList keeps its keys sorted, so
// callers add them in byte order to match it).
//
//   BinaryPropertyListWriter writer;
//   writer.beginDictionary();
//   writer.key("name");
//   writer.string("plan");
//   writer.endDictionary();
//   std::vector<uint8_t> bytes = writer.finish();
//
// Strings are UTF-8; a zero byte or malformed UTF-8 throws PropertyListError, and so does a
// document that is not one complete value.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvessa::platform {

class BinaryPropertyListWriter {
public:
    void boolean(bool value);
    // The 64-bit pattern, as PropertyList keeps integers.
    void integer(uint64_t value);
    void string(std::string_view value);
    void key(std::string_view value);
    void data(std::span<const uint8_t> value);
    void beginDictionary();
    void endDictionary();
    void beginArray();
    void endArray();

    // The whole document; the writer is empty again afterwards.
    std::vector<uint8_t> finish();

private:
    enum class Kind : uint8_t { leaf, array, dictionary };
    struct Object {
        Kind kind = Kind::leaf;
        uint32_t begin = 0;  // leaf: into leaves_; container: into references_
        uint32_t end = 0;
    };
    struct Frame {
        uint32_t object = 0;
        bool dictionary = false;
        std::vector<uint32_t> keys;     // dictionaries only
        std::vector<uint32_t> members;  // values, or the array's elements
    };

    uint32_t newObject(Kind kind);
    void openContainer(Kind kind);
    void addMember(uint32_t index, bool isKey);
    uint32_t internedString(std::string_view value, bool isKey);
    void endContainer(bool dictionary);

    std::vector<Object> objects_;
    std::vector<uint8_t> leaves_;
    std::vector<uint32_t> references_;
    std::vector<Frame> frames_;  // open containers are the first depth_; the rest keep their room
    size_t depth_ = 0;
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
    };
    using TextTable = std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>>;

    std::unordered_map<uint64_t, uint32_t> integers_;
    TextTable strings_;
    TextTable keys_;
    int64_t booleans_[2] = {-1, -1};
    bool complete_ = false;
};

}  // namespace corvessa::platform
