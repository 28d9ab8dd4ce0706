// The direct binary property-list writer against the tree's libplist encoding of the same
// values, byte for byte, and its refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/BinaryPropertyListWriter.h"
#include "platform/PropertyList.h"

namespace corvessa::platform {
namespace {

// Writes a tree through the writer, members in the tree's (sorted) order.
void write(BinaryPropertyListWriter& writer, const PropertyList& value) {
    switch (value.type()) {
        case PropertyList::Type::boolean: writer.boolean(value.asBoolean()); break;
        case PropertyList::Type::integer: writer.integer(value.asUInt64()); break;
        case PropertyList::Type::string: writer.string(value.asString()); break;
        case PropertyList::Type::data: writer.data(value.asData()); break;
        case PropertyList::Type::array:
            writer.beginArray();
            for (const auto& item : value.asArray()) write(writer, item);
            writer.endArray();
            break;
        case PropertyList::Type::dictionary:
            writer.beginDictionary();
            for (const auto& [key, item] : value.asDictionary()) {
                writer.key(key);
                write(writer, item);
            }
            writer.endDictionary();
            break;
    }
}

PropertyList dictionaryOf(std::vector<std::pair<std::string, PropertyList>> members) {
    PropertyList value = PropertyList::dictionary();
    for (auto& [key, member] : members) value.set(key, std::move(member));
    return value;
}

TEST(BinaryPropertyListWriter, WritesTheBytesTheTreeGives) {
    using P = PropertyList;
    PropertyList::Array many;
    for (int i = 0; i < 400; ++i) many.push_back(P::string("item " + std::to_string(i % 150)));
    PropertyList::Array numbers;  // more than 65535 objects: three-byte references
    for (int i = 0; i < 70000; ++i) numbers.push_back(P::integer(i * 3));
    PropertyList::Dictionary wide;
    for (int i = 0; i < 20; ++i) wide["key" + std::to_string(i)] = P::integer(i * 1000);
    struct Case {
        const char* name;
        PropertyList value;
    } cases[] = {
        {"an empty dictionary", P::dictionary()},
        {"a lone integer", P::unsignedInteger(7)},
        {"an empty array", P::array()},
        {"every integer width and sign",
         P::array({P::integer(0), P::integer(255), P::integer(256), P::integer(65535), P::integer(65536),
                   P::unsignedInteger(4294967295u), P::unsignedInteger(4294967296u), P::integer(-1), P::integer(-70000),
                   P::unsignedInteger(uint64_t(1) << 63)})},
        {"values met again are written once",
         dictionaryOf({{"a", P::boolean(true)},
                       {"b", P::boolean(true)},
                       {"c", P::boolean(false)},
                       {"d", P::string("a")},
                       {"e", P::integer(1)},
                       {"f", dictionaryOf({{"a", P::integer(1)}, {"d", P::string("a")}})},
                       {"g", dictionaryOf({{"a", P::integer(1)}, {"d", P::string("a")}})}})},
        {"strings of 14, 15 and 300 characters and non-ASCII text",
         P::array({P::string(std::string(14, 's')), P::string(std::string(15, 's')), P::string(std::string(300, 's')),
                   P::string(""), P::string("caf\xc3\xa9"), P::string("\xf0\x9f\x98\x80 \xe6\x97\xa5"),
                   P::string(std::string(16, 'u') + "\xc3\xa9")})},
        {"non-ASCII keys", dictionaryOf({{"\xc3\xa9t\xc3\xa9", P::integer(2)}, {"plain", P::integer(3)}})},
        {"fifteen members and more", dictionaryOf({{"wide", P::dictionary(wide)}, {"many", P::array(many)}})},
        {"references and offsets of three bytes", P::array(numbers)},
        {"data of 0, 14, 15 and 300 bytes",
         dictionaryOf({{"a", P::data({})},
                       {"b", P::data(std::vector<uint8_t>(14, 0))},
                       {"c", P::data(std::vector<uint8_t>(15, 0xFF))},
                       {"d", P::data(std::vector<uint8_t>(300, 7))},
                       {"e", P::array({P::data({1, 2}), P::data({3, 4}), P::string("\x01\x02")})}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryPropertyListWriter writer;
        write(writer, c.value);
        const auto bytes = writer.finish();
        EXPECT_EQ(bytes, c.value.encodeBinary());
        EXPECT_EQ(PropertyList::decodeBinary(bytes), c.value);
    }
    // Data met again is written again. The library shares two equal data values only when their
    // addresses happen to fall in one bucket of its table, so its bytes are no reference here:
    // the trailer's count of objects (big-endian, 24 bytes from the end) is.
    const PropertyList repeated = P::array({P::data({1, 2}), P::data({1, 2})});
    BinaryPropertyListWriter writer;
    write(writer, repeated);
    const auto bytes = writer.finish();
    EXPECT_EQ(PropertyList::decodeBinary(bytes), repeated);
    uint64_t objects = 0;
    for (size_t i = bytes.size() - 24; i < bytes.size() - 16; ++i) objects = objects << 8 | bytes[i];
    EXPECT_EQ(objects, 3u);  // the array and both data
}

TEST(BinaryPropertyListWriter, RefusesWhatIsNotOneWellFormedDocument) {
    struct Case {
        const char* name;
        void (*steps)(BinaryPropertyListWriter&);
    } cases[] = {
        {"nothing", [](BinaryPropertyListWriter&) {}},
        {"an open dictionary", [](BinaryPropertyListWriter& w) { w.beginDictionary(); }},
        {"a key without its value", [](BinaryPropertyListWriter& w) {
             w.beginDictionary();
             w.key("k");
             w.endDictionary();
         }},
        {"a value without a key", [](BinaryPropertyListWriter& w) {
             w.beginDictionary();
             w.integer(1);
         }},
        {"a key in an array", [](BinaryPropertyListWriter& w) {
             w.beginArray();
             w.key("k");
         }},
        {"two roots", [](BinaryPropertyListWriter& w) {
             w.integer(1);
             w.integer(1);
         }},
        {"a zero byte", [](BinaryPropertyListWriter& w) { w.string(std::string("a\0b", 3)); }},
        {"malformed UTF-8", [](BinaryPropertyListWriter& w) { w.string("bad \xff"); }},
        {"a surrogate in UTF-8", [](BinaryPropertyListWriter& w) { w.string("\xed\xa0\x80"); }},
        {"an overlong form", [](BinaryPropertyListWriter& w) { w.string("\xc0\xaf"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(
            {
                BinaryPropertyListWriter writer;
                c.steps(writer);
                writer.finish();
            },
            PropertyListError);
    }
}

}  // namespace
}  // namespace corvessa::platform
