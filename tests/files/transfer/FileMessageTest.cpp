// The "ZVDF" file message: what decodes and what does not, exact encodings, and the small
// helpers that travel with the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "FileServiceTestSupport.h"
#include "files/transfer/ZVFileMessage.h"
#include "files/transfer/ZVTransferID.h"

namespace corvessa {
namespace {

using testing::fileMessageBytes;
using testing::requestID;
using testing::Wire;

ZVBytes header(uint16_t version, uint16_t type, uint32_t length) {
    return Wire().text("ZVDF").u16(version).u16(type).u32(7).u32(9).u32(length).raw(requestID(1));
}

ZVBytes withPayload(ZVBytes bytes, size_t payload) {
    bytes.resize(bytes.size() + payload, 0xAB);
    return bytes;
}

TEST(FileMessage, DecodesOnlyWholeWellFormedMessages) {
    const ZVBytes empty = header(4, 5, 0);
    struct Case {
        const char* name;
        ZVBytes bytes;
        bool decodes;
    } cases[] = {
        {"largest payload", withPayload(header(4, 13, 262108), 262108), true},
        {"payload over the limit", withPayload(header(4, 13, 262109), 262109), false},
        {"one byte after the payload", withPayload(header(4, 13, 10), 11), false},
        {"one byte short", withPayload(header(4, 13, 10), 9), false},
        {"empty payload", header(4, 5, 0), true},
        {"35 bytes", ZVBytes(empty.begin(), empty.end() - 1), false},
        {"wrong magic", Wire().text("ZVDG").raw(ZVBytes(empty.begin() + 4, empty.end())), false},
        {"version 3", header(3, 5, 0), false},
        {"version 5", header(5, 5, 0), false},
        {"code 0", header(4, 0, 0), false},
        {"code 9", header(4, 9, 0), false},
        {"code 21", header(4, 21, 0), false},
        {"code 29", header(4, 29, 0), false},
        {"code 38", header(4, 38, 0), false},
        {"code 39", header(4, 39, 0), false},
        {"code 57", header(4, 57, 0), false},
        {"code 55", header(4, 55, 0), true},
        {"code 56", header(4, 56, 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = ZVFileMessage::decode(c.bytes);
        EXPECT_EQ(message.has_value(), c.decodes);
        if (message) {
            EXPECT_EQ(message->flags, 7u);
            EXPECT_EQ(message->sequence, 9u);
            EXPECT_EQ(message->transferID, requestID(1));
            EXPECT_EQ(message->payload.size(), c.bytes.size() - 36);
        }
        // The head alone is judged as strictly; its payload is read where it lies.
        auto head = ZVFileMessage::decodeHead(c.bytes);
        EXPECT_EQ(head.has_value(), c.decodes);
        if (head && message) {
            EXPECT_EQ(head->type, message->type);
            EXPECT_EQ(head->flags, 7u);
            EXPECT_EQ(head->sequence, 9u);
            EXPECT_EQ(head->transferID, requestID(1));
            EXPECT_TRUE(head->payload.empty());
            auto payload = ZVFileMessage::payloadOf(c.bytes);
            EXPECT_EQ(ZVBytes(payload.begin(), payload.end()), message->payload);
        }
    }
    EXPECT_EQ(ZVFileMessage::decode(header(4, 56, 0))->type, ZVFileMessageType::verifiedAck);
    EXPECT_EQ(ZVFileMessage::decode(header(4, 55, 0))->type, ZVFileMessageType::receivedProgress);
}

TEST(FileMessage, EveryAssignedCodeRoundTripsAndNoOtherExists) {
    std::set<uint16_t> unassigned = {9, 21, 22, 23, 24, 25, 26, 27, 28, 29, 38, 39};
    int assigned = 0;
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
        auto type = fileMessageTypeFromWire(uint16_t(code));
        bool expected = code >= 1 && code <= 56 && !unassigned.count(uint16_t(code));
        ASSERT_EQ(type.has_value(), expected) << code;
        if (!type) continue;
        ++assigned;
        ZVFileMessage message;
        message.type = *type;
        message.flags = 0x80000001;
        message.sequence = code;
        message.transferID = requestID(uint8_t(code));
        message.payload = {1, 2, 3};
        auto bytes = message.encode();
        ASSERT_TRUE(bytes);
        auto back = ZVFileMessage::decode(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->type, *type);
        EXPECT_EQ(back->flags, 0x80000001u);
        EXPECT_EQ(back->sequence, code);
        EXPECT_EQ(back->payload, message.payload);
    }
    EXPECT_EQ(assigned, 44);
}

TEST(FileMessage, EncodingIsExactAndNeverTruncates) {
    ZVFileMessage message;
    message.type = ZVFileMessageType::rootsEnd;
    message.transferID = requestID(2);
    message.payload = {8, 9, 10, 11};
    EXPECT_EQ(message.encode(),
              fileMessageBytes(36, requestID(2), Wire().u32(0x0B0A0908)));

    struct Case {
        const char* name;
        uint16_t version;
        size_t idBytes, payloadBytes;
        bool encodes;
    } cases[] = {
        {"empty payload", 4, 16, 0, true},      {"largest payload", 4, 16, 262108, true},
        {"payload too long", 4, 16, 262109, false}, {"15-byte ID", 4, 15, 0, false},
        {"17-byte ID", 4, 17, 0, false},        {"version 5", 5, 16, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZVFileMessage m;
        m.version = c.version;
        m.type = ZVFileMessageType::chunk;
        m.transferID.assign(c.idBytes, 1);
        m.payload.assign(c.payloadBytes, 2);
        auto bytes = m.encode();
        EXPECT_EQ(bytes.has_value(), c.encodes);
        if (bytes) {
            EXPECT_EQ(bytes->size(), 36 + c.payloadBytes);
        }
        // A frame to be filled in place is the same message with a payload of zeros.
        if (c.version != ZVFileMessage::currentVersion) continue;
        auto frame = encodeFileMessageFrame(ZVFileMessageType::chunk, m.transferID, c.payloadBytes, 0x21);
        m.flags = 0x21;
        m.payload.assign(c.payloadBytes, 0);
        EXPECT_EQ(frame, m.encode());
        // In a reused buffer, longer or shorter than the frame and full of old bytes: the same
        // head, the old bytes where the payload goes, and the same refusals.
        for (size_t storageBytes : {size_t(0), size_t(40), 36 + c.payloadBytes + 100}) {
            ZVBytes storage(storageBytes, 0xEE);
            auto reused = encodeFileMessageFrame(ZVFileMessageType::chunk, m.transferID, c.payloadBytes, 0x21, storage);
            ASSERT_EQ(reused.has_value(), frame.has_value());
            if (!reused) continue;
            ASSERT_EQ(reused->size(), frame->size());
            EXPECT_TRUE(std::equal(frame->begin(), frame->begin() + 36, reused->begin()));
            for (size_t i = 36; i < reused->size(); ++i) {
                if ((*reused)[i] != (i < storageBytes ? 0xEE : 0)) {
                    ADD_FAILURE() << "payload byte " << i << " of a " << storageBytes << "-byte buffer";
                    break;
                }
            }
        }
    }
}

TEST(FileMessage, PeekedVersionsAndFetchIDsOfManifests) {
    ZVBytes version5 = header(5, 5, 0);
    EXPECT_EQ(ZVFileMessage::peekVersion(version5), 5);
    EXPECT_EQ(ZVFileMessage::peekVersion(ZVBytes(version5.begin(), version5.end() - 1)), std::nullopt);
    EXPECT_EQ(ZVFileMessage::peekVersion(Wire().text("XVDF").raw(ZVBytes(32, 0)).bytes()), std::nullopt);

    ZVFileMessage manifest;
    manifest.type = ZVFileMessageType::manifest;
    manifest.transferID = requestID(3);
    manifest.payload.assign(60, 0);
    const ZVBytes fetchID = requestID(4);
    manifest.payload.insert(manifest.payload.end(), fetchID.begin(), fetchID.end());
    struct Case {
        uint32_t flags;
        size_t trim;
        bool hasID;
    } cases[] = {{0x21, 0, true}, {0x23, 0, true}, {0x20, 0, false}, {0x01, 0, false}, {0x21, 1, false}};
    for (const auto& c : cases) {
        ZVFileMessage m = manifest;
        m.flags = c.flags;
        m.payload.erase(m.payload.begin(), m.payload.begin() + ptrdiff_t(c.trim));
        auto id = m.manifestFetchID();
        EXPECT_EQ(id.has_value(), c.hasID) << c.flags << " " << c.trim;
        if (id) {
            EXPECT_EQ(*id, requestID(4));
        }
    }
}

TEST(FileMessage, ReasonPayloads) {
    EXPECT_EQ(decodeReasonPayload(ZVBytes{0x0E, 0, 0, 0}), 14u);  // kept as received: names no reason
    EXPECT_EQ(decodeReasonPayload(ZVBytes{6, 0, 0}), 1u);
    EXPECT_EQ(decodeReasonPayload(ZVBytes{6, 0, 0, 0, 0}), 1u);
    EXPECT_EQ(encodeReasonPayload(6), (ZVBytes{6, 0, 0, 0}));
}

TEST(FileMessage, TransferIDsAreSixteenFreshBytes) {
    std::set<ZVBytes, ZVBytesLess> seen;
    for (int i = 0; i < 100; ++i) {
        ZVBytes id = newTransferID();
        EXPECT_EQ(id.size(), 16u);
        EXPECT_TRUE(seen.insert(id).second);
    }
}

}  // namespace
}  // namespace corvessa
