#include "platform/BinaryPropertyListWriter.h"

#include <cstring>
#include <iterator>

#include "platform/PropertyList.h"

namespace corvessa::platform {

namespace {

constexpr uint8_t kFalse = 0x08, kTrue = 0x09;
constexpr uint8_t kInteger = 0x10, kData = 0x40, kAscii = 0x50, kUtf16 = 0x60, kArray = 0xA0, kDictionary = 0xD0;

unsigned neededBytes(uint64_t value) {
    if (value <= 0xFF) return 1;
    if (value <= 0xFFFF) return 2;
    if (value <= 0xFFFFFFFFull) return 4;
    return 8;
}

// Widths of object references and offsets: three bytes are allowed there, unlike integers.
unsigned tableBytes(uint64_t value) {
    if (value <= 0xFF) return 1;
    if (value <= 0xFFFF) return 2;
    if (value <= 0xFFFFFF) return 3;
    if (value <= 0xFFFFFFFFull) return 4;
    return 8;
}

void appendBigEndian(std::vector<uint8_t>& out, uint64_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;) out.push_back(uint8_t(value >> (8 * i)));
}

void appendInteger(std::vector<uint8_t>& out, uint64_t value) {
    const unsigned width = neededBytes(value);
    out.push_back(uint8_t(kInteger | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3)));
    appendBigEndian(out, value, width);
}

// A marker with its count in the low nibble, or 0xF and the count as an integer object.
void appendMarker(std::vector<uint8_t>& out, uint8_t type, uint64_t count) {
    if (count < 15) {
        out.push_back(uint8_t(type | count));
    } else {
        out.push_back(uint8_t(type | 0x0F));
        appendInteger(out, count);
    }
}

// Strict UTF-8 to UTF-16 code units; false for malformed input.
bool utf16Units(std::string_view text, std::vector<uint16_t>& units) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = uint8_t(text[i]);
        uint32_t point = 0;
        size_t length = 0;
        if (c < 0x80) {
            point = c, length = 1;
        } else if ((c & 0xE0) == 0xC0) {
            point = c & 0x1F, length = 2;
        } else if ((c & 0xF0) == 0xE0) {
            point = c & 0x0F, length = 3;
        } else if ((c & 0xF8) == 0xF0) {
            point = c & 0x07, length = 4;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = uint8_t(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        if (point >= 0x10000) {
            point -= 0x10000;
            units.push_back(uint16_t(0xD800 + (point >> 10)));
            units.push_back(uint16_t(0xDC00 + (point & 0x3FF)));
        } else {
            units.push_back(uint16_t(point));
        }
        i += length;
    }
    return true;
}

}  // namespace

uint32_t BinaryPropertyListWriter::newObject(Kind kind) {
    if (complete_ && depth_ == 0) throw PropertyListError("property list already holds its root value");
    objects_.push_back(Object{kind, 0, 0});
    return uint32_t(objects_.size() - 1);
}

void BinaryPropertyListWriter::addMember(uint32_t index, bool isKey) {
    if (depth_ == 0) {
        if (isKey) throw PropertyListError("key outside a dictionary");
        if (complete_) throw PropertyListError("property list already holds its root value");
        complete_ = true;
        return;
    }
    Frame& frame = frames_[depth_ - 1];
    if (!frame.dictionary) {
        if (isKey) throw PropertyListError("key inside an array");
        frame.members.push_back(index);
    } else if (isKey) {
        if (frame.keys.size() != frame.members.size()) throw PropertyListError("two keys in a row");
        frame.keys.push_back(index);
    } else {
        if (frame.keys.size() != frame.members.size() + 1) throw PropertyListError("value without a key");
        frame.members.push_back(index);
    }
}

void BinaryPropertyListWriter::boolean(bool value) {
    int64_t& known = booleans_[value ? 1 : 0];
    if (known < 0) {
        const uint32_t index = newObject(Kind::leaf);
        objects_[index].begin = uint32_t(leaves_.size());
        leaves_.push_back(value ? kTrue : kFalse);
        objects_[index].end = uint32_t(leaves_.size());
        known = index;
    }
    addMember(uint32_t(known), false);
}

void BinaryPropertyListWriter::integer(uint64_t value) {
    auto [found, inserted] = integers_.try_emplace(value, 0);
    if (inserted) {
        const uint32_t index = newObject(Kind::leaf);
        objects_[index].begin = uint32_t(leaves_.size());
        appendInteger(leaves_, value);
        objects_[index].end = uint32_t(leaves_.size());
        found->second = index;
    }
    addMember(found->second, false);
}

uint32_t BinaryPropertyListWriter::internedString(std::string_view value, bool isKey) {
    auto& table = isKey ? keys_ : strings_;
    if (auto found = table.find(value); found != table.end()) return found->second;
    if (value.find('\0') != std::string_view::npos) throw PropertyListError("string holds a zero byte");
    bool ascii = true;
    for (char c : value) ascii = ascii && uint8_t(c) < 0x80;
    const uint32_t index = newObject(Kind::leaf);
    objects_[index].begin = uint32_t(leaves_.size());
    if (ascii) {
        appendMarker(leaves_, kAscii, value.size());
        leaves_.insert(leaves_.end(), value.begin(), value.end());
    } else {
        std::vector<uint16_t> units;
        if (!utf16Units(value, units)) {
            objects_.pop_back();
            throw PropertyListError("string is not UTF-8");
        }
        appendMarker(leaves_, kUtf16, units.size());
        for (uint16_t unit : units) appendBigEndian(leaves_, unit, 2);
    }
    objects_[index].end = uint32_t(leaves_.size());
    table.emplace(std::string(value), index);
    return index;
}

void BinaryPropertyListWriter::string(std::string_view value) { addMember(internedString(value, false), false); }

void BinaryPropertyListWriter::key(std::string_view value) {
    if (depth_ == 0 || !frames_[depth_ - 1].dictionary) throw PropertyListError("key outside a dictionary");
    addMember(internedString(value, true), true);
}

void BinaryPropertyListWriter::data(std::span<const uint8_t> value) {
    const uint32_t index = newObject(Kind::leaf);
    objects_[index].begin = uint32_t(leaves_.size());
    appendMarker(leaves_, kData, value.size());
    leaves_.insert(leaves_.end(), value.begin(), value.end());
    objects_[index].end = uint32_t(leaves_.size());
    addMember(index, false);
}

void BinaryPropertyListWriter::openContainer(Kind kind) {
    const uint32_t index = newObject(kind);
    addMember(index, false);
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.object = index;
    frame.dictionary = kind == Kind::dictionary;
    frame.keys.clear();
    frame.members.clear();
}

void BinaryPropertyListWriter::beginDictionary() { openContainer(Kind::dictionary); }
void BinaryPropertyListWriter::beginArray() { openContainer(Kind::array); }

void BinaryPropertyListWriter::endContainer(bool dictionary) {
    if (depth_ == 0 || frames_[depth_ - 1].dictionary != dictionary) throw PropertyListError("unbalanced container");
    const Frame& frame = frames_[--depth_];
    if (dictionary && frame.keys.size() != frame.members.size()) throw PropertyListError("key without a value");
    Object& object = objects_[frame.object];
    object.begin = uint32_t(references_.size());
    references_.insert(references_.end(), frame.keys.begin(), frame.keys.end());
    references_.insert(references_.end(), frame.members.begin(), frame.members.end());
    object.end = uint32_t(references_.size());
}

void BinaryPropertyListWriter::endDictionary() { endContainer(true); }
void BinaryPropertyListWriter::endArray() { endContainer(false); }

std::vector<uint8_t> BinaryPropertyListWriter::finish() {
    if (!complete_ || depth_ != 0) throw PropertyListError("property list is not one complete value");
    const unsigned referenceBytes = tableBytes(objects_.size());
    // The document starts as its eight header bytes, then grows once to its whole size.
    static constexpr uint8_t kHeader[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint8_t> out(std::begin(kHeader), std::end(kHeader));
    out.reserve(out.size() + leaves_.size() + references_.size() * referenceBytes + objects_.size() * 10 + 32);
    std::vector<uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Object& object : objects_) {
        offsets.push_back(out.size());
        if (object.kind == Kind::leaf) {
            out.insert(out.end(), leaves_.begin() + object.begin, leaves_.begin() + object.end);
            continue;
        }
        const uint32_t count = object.end - object.begin;
        appendMarker(out, object.kind == Kind::dictionary ? kDictionary : kArray,
                     object.kind == Kind::dictionary ? count / 2 : count);
        for (uint32_t i = object.begin; i < object.end; ++i) appendBigEndian(out, references_[i], referenceBytes);
    }
    const uint64_t tableOffset = out.size();
    const unsigned offsetBytes = tableBytes(tableOffset);
    for (uint64_t offset : offsets) appendBigEndian(out, offset, offsetBytes);
    // Trailer: six unused bytes, the two widths, object count, root index, table offset.
    out.insert(out.end(), 6, 0);
    out.push_back(uint8_t(offsetBytes));
    out.push_back(uint8_t(referenceBytes));
    appendBigEndian(out, objects_.size(), 8);
    appendBigEndian(out, 0, 8);
    appendBigEndian(out, tableOffset, 8);
    *this = BinaryPropertyListWriter();
    return out;
}

}  // namespace corvessa::platform
