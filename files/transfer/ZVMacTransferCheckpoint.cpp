#include "files/transfer/ZVMacTransferCheckpoint.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/Hex.h"
#include "platform/BinaryPropertyListWriter.h"
#include "platform/Crypto.h"
#include "platform/PropertyList.h"
#include "platform/Uuid.h"
#include "files/storage/RootedFileTransaction.h"
#include "files/transfer/ZVMacTransferManifest.h"

namespace corvessa {

using platform::BinaryPropertyListWriter;
using platform::PropertyList;
using platform::PropertyListError;

namespace {

using State = PeerTransferSession::State;

PropertyList stringList(const std::vector<std::string>& texts) {
    PropertyList::Array items;
    for (const auto& text : texts) items.push_back(PropertyList::string(text));
    return PropertyList::array(std::move(items));
}

std::vector<std::string> stringListFrom(const PropertyList& value) {
    std::vector<std::string> texts;
    for (const auto& item : value.asArray()) texts.push_back(item.asString());
    return texts;
}

PropertyList integerList(const std::set<int64_t>& values) {
    PropertyList::Array items;
    for (int64_t value : values) items.push_back(PropertyList::integer(value));  // a set iterates ascending
    return PropertyList::array(std::move(items));
}

std::set<int64_t> integerSetFrom(const PropertyList& value) {
    std::set<int64_t> values;
    for (const auto& item : value.asArray()) values.insert(item.asInt64());
    return values;
}

State stateFrom(const PropertyList& value) {
    auto state = PeerTransferSession::stateFromName(value.asString());
    if (!state) throw PropertyListError("unknown state");
    return *state;
}

PropertyList stateValue(State state) { return PropertyList::string(std::string(PeerTransferSession::stateName(state))); }

int32_t int32From(const PropertyList& value) {
    int64_t number = value.asInt64();
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
        throw PropertyListError("out of range");
    return int32_t(number);
}

uint32_t uint32From(const PropertyList& value) {
    uint64_t number = value.asUInt64();
    if (number > std::numeric_limits<uint32_t>::max()) throw PropertyListError("out of range");
    return uint32_t(number);
}

PropertyList entryValue(const ZVMacTransferEntry& entry) {
    PropertyList value = PropertyList::dictionary();
    value.set("disposition", PropertyList::string(entry.disposition));
    value.set("relativePath", PropertyList::string(entry.relativePath));
    value.set("manifestPath", PropertyList::string(entry.manifestPath));
    if (entry.sourcePath) value.set("sourcePath", PropertyList::string(*entry.sourcePath));
    value.set("size", PropertyList::unsignedInteger(entry.size));
    value.set("modifiedTime", PropertyList::unsignedInteger(entry.modifiedTime));
    value.set("directory", PropertyList::boolean(entry.directory));
    value.set("digest", PropertyList::data(entry.digest));
    value.set("received", PropertyList::unsignedInteger(entry.received));
    value.set("chunks", PropertyList::data(packChunkBitmap(entry.chunks)));
    return value;
}

ZVMacJournalEntry entryFrom(const PropertyList& value) {
    ZVMacJournalEntry entry;
    entry.disposition = value.at("disposition").asString();
    entry.relativePath = value.at("relativePath").asString();
    entry.manifestPath = value.at("manifestPath").asString();
    if (const auto* source = value.find("sourcePath")) entry.sourcePath = source->asString();
    entry.size = value.at("size").asUInt64();
    entry.modifiedTime = value.at("modifiedTime").asUInt64();
    entry.directory = value.at("directory").asBoolean();
    entry.digest = value.at("digest").asData();
    entry.received = value.at("received").asUInt64();
    entry.chunks = value.at("chunks").asData();
    return entry;
}

void writeIdentityValue(BinaryPropertyListWriter& writer, const ZVRootedIdentity& identity) {
    writer.beginDictionary();
    writer.key("device");
    writer.integer(uint64_t(int64_t(identity.device)));
    writer.key("inode");
    writer.integer(identity.inode);
    writer.key("kind");
    writer.integer(identity.kind);
    writer.endDictionary();
}

void writeIdentity(BinaryPropertyListWriter& writer, std::string_view key, const std::optional<ZVRootedIdentity>& identity) {
    if (!identity) return;
    writer.key(key);
    writeIdentityValue(writer, *identity);
}

// Through a tree: the reference for the direct writer, and what stores text that is not UTF-8.
ZVBytes encodeAsTree(const PeerTransferSession& session, const std::optional<ZVBytes>& transactionPlan) {
    PropertyList record = PropertyList::dictionary();
    record.set("version", PropertyList::unsignedInteger(kJournalTransferVersion));
    record.set("peerIdentity", PropertyList::string(session.peerIdentity));
    record.set("sessionEpoch", PropertyList::string(session.sessionEpoch));
    record.set("durableState", stateValue(session.durableState));
    record.set("resumeState", stateValue(session.resumeState));
    record.set("reconnectState", stateValue(session.reconnectState));
    record.set("replayAction", PropertyList::string(session.replayAction));
    record.set("transitionKey", PropertyList::string(session.transitionKey));
    record.set("cleanupOwnership", PropertyList::string(session.cleanupOwnership));
    PropertyList::Array prefix;
    for (const auto& message : session.manifestPrefix) prefix.push_back(PropertyList::data(message));
    record.set("manifestPrefix", PropertyList::array(std::move(prefix)));
    if (session.conflictDecisionWire) record.set("conflictDecisionWire", PropertyList::data(*session.conflictDecisionWire));
    PropertyList decisions = PropertyList::dictionary();
    for (const auto& [index, message] : session.conflictDecisions)
        decisions.set(std::to_string(index), PropertyList::data(message));
    record.set("conflictDecisions", std::move(decisions));
    record.set("retryPaths", stringList(session.retryPaths));
    record.set("retryDeletionOnly", PropertyList::boolean(session.retryDeletionOnly));
    record.set("id", PropertyList::data(session.id));
    record.set("outgoing", PropertyList::boolean(session.outgoing));
    record.set("moveSource", PropertyList::boolean(session.moveSource));
    record.set("expectedEntries", PropertyList::integer(session.expectedEntries));
    record.set("destination", PropertyList::string(session.destination));
    if (session.stagingRootAncestry)
        record.set("stagingRootAncestry", identityListToPropertyList(*session.stagingRootAncestry));
    if (session.stagingIdentity) record.set("stagingIdentity", session.stagingIdentity->toPropertyList());
    if (session.rootIdentity) record.set("rootIdentity", session.rootIdentity->toPropertyList());
    PropertyList::Array approvals;
    for (const auto& approval : session.destinationApprovals) approvals.push_back(approval.toPropertyList());
    record.set("destinationApprovals", PropertyList::array(std::move(approvals)));
    if (transactionPlan) record.set("transactionPlan", PropertyList::data(*transactionPlan));
    record.set("sourceRoots", stringList(session.sourceRoots));
    record.set("manifestHash", PropertyList::data(session.manifestHash));
    if (session.completionPending) record.set("completionPending", PropertyList::data(*session.completionPending));
    record.set("completedReceipt", PropertyList::boolean(session.completedReceipt));
    record.set("accepted", PropertyList::boolean(session.accepted));
    record.set("paused", PropertyList::boolean(session.paused));
    if (session.waitingConflictIndex)
        record.set("waitingConflictIndex", PropertyList::integer(*session.waitingConflictIndex));
    record.set("conflictResolved", integerList(session.conflictResolved));
    record.set("skippedEntries", integerList(session.skippedEntries));
    if (session.applyAllConflict)
        record.set("applyAllConflict", PropertyList::unsignedInteger(uint32_t(*session.applyAllConflict)));
    record.set("lastError", PropertyList::integer(session.lastError));
    PropertyList::Array entries;
    for (const auto& entry : session.entries) entries.push_back(entryValue(entry));
    record.set("entries", PropertyList::array(std::move(entries)));
    if (session.fetchRequestID) record.set("fetchRequestID", PropertyList::data(*session.fetchRequestID));
    record.set("reason", PropertyList::unsignedInteger(session.reason));
    record.set("peerReason", PropertyList::unsignedInteger(session.peerReason));
    if (session.boundNames) record.set("boundNames", stringList(*session.boundNames));
    return record.encodeBinary();
}

}  // namespace

ZVBytes packChunkBitmap(const std::vector<bool>& flags) {
    ZVBytes bitmap((flags.size() + 7) / 8, 0);
    for (size_t i = 0; i < flags.size(); ++i)
        if (flags[i]) bitmap[i / 8] |= uint8_t(1u << (i % 8));
    return bitmap;
}

std::optional<std::vector<bool>> chunkFlagsFromBitmap(ZVByteView bitmap, size_t count) {
    if (bitmap.size() != (count + 7) / 8) return std::nullopt;
    if (count % 8 != 0 && (bitmap.back() >> (count % 8)) != 0) return std::nullopt;
    std::vector<bool> flags(count);
    for (size_t i = 0; i < count; ++i) flags[i] = (bitmap[i / 8] >> (i % 8)) & 1;
    return flags;
}

std::optional<ZVBytes> currentTransactionPlan(const PeerTransferSessionState& session) {
    if (!session.transactionPlan || session.transactionPlanItems.empty()) return session.transactionPlan;
    try {
        auto plan = RootedFileTransaction::Plan::decode(*session.transactionPlan);
        for (const auto& [index, item] : session.transactionPlanItems) {
            if (index >= plan.items.size()) return std::nullopt;
            plan.items[size_t(index)] = RootedFileTransaction::Plan::decodeItem(item);
        }
        return plan.encode();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ZVBytes> encodeJournalTransfer(const PeerTransferSession& session) {
    // Written whole at the steps that change a transfer's state, so straight from the fields
    // rather than through a tree. Keys go in byte order, as the tree keeps them, so both give the
    // same bytes.
    const auto transactionPlan = currentTransactionPlan(session);
    if (session.transactionPlan && !transactionPlan) return std::nullopt;
    try {
        BinaryPropertyListWriter writer;
        auto data = [&](ZVByteView bytes) { writer.data(bytes); };
        auto strings = [&](const std::vector<std::string>& texts) {
            writer.beginArray();
            for (const auto& text : texts) writer.string(text);
            writer.endArray();
        };
        auto integers = [&](const std::set<int64_t>& values) {
            writer.beginArray();
            for (int64_t value : values) writer.integer(uint64_t(value));  // a set iterates ascending
            writer.endArray();
        };
        auto state = [&](State value) { writer.string(PeerTransferSession::stateName(value)); };
        writer.beginDictionary();
        writer.key("accepted");
        writer.boolean(session.accepted);
        if (session.applyAllConflict) {
            writer.key("applyAllConflict");
            writer.integer(uint32_t(*session.applyAllConflict));
        }
        if (session.boundNames) {
            writer.key("boundNames");
            strings(*session.boundNames);
        }
        writer.key("cleanupOwnership");
        writer.string(session.cleanupOwnership);
        writer.key("completedReceipt");
        writer.boolean(session.completedReceipt);
        if (session.completionPending) {
            writer.key("completionPending");
            data(*session.completionPending);
        }
        if (session.conflictDecisionWire) {
            writer.key("conflictDecisionWire");
            data(*session.conflictDecisionWire);
        }
        writer.key("conflictDecisions");
        {
            // Keyed by the index's decimal text, so in the order of that text.
            std::vector<std::pair<std::string, const ZVBytes*>> decisions;
            for (const auto& [index, message] : session.conflictDecisions)
                decisions.emplace_back(std::to_string(index), &message);
            std::sort(decisions.begin(), decisions.end());
            writer.beginDictionary();
            for (const auto& [key, message] : decisions) {
                writer.key(key);
                data(*message);
            }
            writer.endDictionary();
        }
        writer.key("conflictResolved");
        integers(session.conflictResolved);
        writer.key("destination");
        writer.string(session.destination);
        writer.key("destinationApprovals");
        writer.beginArray();
        for (const auto& approval : session.destinationApprovals) {
            writer.beginDictionary();
            writeIdentity(writer, "original", approval.original);
            writer.key("path");
            writer.string(approval.path);
            writer.endDictionary();
        }
        writer.endArray();
        writer.key("durableState");
        state(session.durableState);
        writer.key("entries");
        writer.beginArray();
        for (const auto& entry : session.entries) {
            writer.beginDictionary();
            writer.key("chunks");
            data(packChunkBitmap(entry.chunks));
            writer.key("digest");
            data(entry.digest);
            writer.key("directory");
            writer.boolean(entry.directory);
            writer.key("disposition");
            writer.string(entry.disposition);
            writer.key("manifestPath");
            writer.string(entry.manifestPath);
            writer.key("modifiedTime");
            writer.integer(entry.modifiedTime);
            writer.key("received");
            writer.integer(entry.received);
            writer.key("relativePath");
            writer.string(entry.relativePath);
            writer.key("size");
            writer.integer(entry.size);
            if (entry.sourcePath) {
                writer.key("sourcePath");
                writer.string(*entry.sourcePath);
            }
            writer.endDictionary();
        }
        writer.endArray();
        writer.key("expectedEntries");
        writer.integer(uint64_t(session.expectedEntries));
        if (session.fetchRequestID) {
            writer.key("fetchRequestID");
            data(*session.fetchRequestID);
        }
        writer.key("id");
        data(session.id);
        writer.key("lastError");
        writer.integer(uint64_t(int64_t(session.lastError)));
        writer.key("manifestHash");
        data(session.manifestHash);
        writer.key("manifestPrefix");
        writer.beginArray();
        for (const auto& message : session.manifestPrefix) data(message);
        writer.endArray();
        writer.key("moveSource");
        writer.boolean(session.moveSource);
        writer.key("outgoing");
        writer.boolean(session.outgoing);
        writer.key("paused");
        writer.boolean(session.paused);
        writer.key("peerIdentity");
        writer.string(session.peerIdentity);
        writer.key("peerReason");
        writer.integer(session.peerReason);
        writer.key("reason");
        writer.integer(session.reason);
        writer.key("reconnectState");
        state(session.reconnectState);
        writer.key("replayAction");
        writer.string(session.replayAction);
        writer.key("resumeState");
        state(session.resumeState);
        writer.key("retryDeletionOnly");
        writer.boolean(session.retryDeletionOnly);
        writer.key("retryPaths");
        strings(session.retryPaths);
        writeIdentity(writer, "rootIdentity", session.rootIdentity);
        writer.key("sessionEpoch");
        writer.string(session.sessionEpoch);
        writer.key("skippedEntries");
        integers(session.skippedEntries);
        writer.key("sourceRoots");
        strings(session.sourceRoots);
        writeIdentity(writer, "stagingIdentity", session.stagingIdentity);
        if (session.stagingRootAncestry) {
            writer.key("stagingRootAncestry");
            writer.beginArray();
            for (const auto& identity : *session.stagingRootAncestry) writeIdentityValue(writer, identity);
            writer.endArray();
        }
        if (transactionPlan) {
            writer.key("transactionPlan");
            data(*transactionPlan);
        }
        writer.key("transitionKey");
        writer.string(session.transitionKey);
        writer.key("version");
        writer.integer(kJournalTransferVersion);
        if (session.waitingConflictIndex) {
            writer.key("waitingConflictIndex");
            writer.integer(uint64_t(*session.waitingConflictIndex));
        }
        writer.endDictionary();
        return writer.finish();
    } catch (const PropertyListError&) {
    }
    // Text that is not UTF-8: the tree decides how it is stored, or refuses it.
    try {
        return encodeAsTree(session, transactionPlan);
    } catch (const PropertyListError&) {
        return std::nullopt;
    }
}

std::optional<std::string> journalTransferSessionEpoch(const PeerTransferSession& session) {
    // What the journal finds in a version 2 checkpoint to name its file: the epoch when it is a UUID.
    static_assert(kJournalTransferVersion == 2);
    if (!platform::parseUuid(session.sessionEpoch)) return std::nullopt;
    return session.sessionEpoch;
}

std::optional<ZVMacJournalTransfer> decodeJournalTransfer(ZVByteView plaintext) {
    try {
        PropertyList record = PropertyList::decodeBinary(plaintext);
        ZVMacJournalTransfer transfer;
        PeerTransferSessionState& state = transfer.state;
        transfer.version = record.at("version").asUInt64();
        transfer.peerIdentity = record.at("peerIdentity").asString();
        transfer.sessionEpoch = record.at("sessionEpoch").asString();
        state.durableState = stateFrom(record.at("durableState"));
        state.resumeState = stateFrom(record.at("resumeState"));
        state.reconnectState = stateFrom(record.at("reconnectState"));
        state.replayAction = record.at("replayAction").asString();
        state.transitionKey = record.at("transitionKey").asString();
        state.cleanupOwnership = record.at("cleanupOwnership").asString();
        for (const auto& message : record.at("manifestPrefix").asArray()) state.manifestPrefix.push_back(message.asData());
        if (const auto* wire = record.find("conflictDecisionWire")) state.conflictDecisionWire = wire->asData();
        for (const auto& [key, message] : record.at("conflictDecisions").asDictionary()) {
            int64_t index = 0;
            auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), index);
            if (error != std::errc() || end != key.data() + key.size() || std::to_string(index) != key)
                throw PropertyListError("decision key");
            state.conflictDecisions[index] = message.asData();
        }
        state.retryPaths = stringListFrom(record.at("retryPaths"));
        state.retryDeletionOnly = record.at("retryDeletionOnly").asBoolean();
        transfer.id = record.at("id").asData();
        transfer.outgoing = record.at("outgoing").asBoolean();
        state.moveSource = record.at("moveSource").asBoolean();
        state.expectedEntries = record.at("expectedEntries").asInt64();
        state.destination = record.at("destination").asString();
        if (const auto* ancestry = record.find("stagingRootAncestry"))
            state.stagingRootAncestry = identityListFromPropertyList(*ancestry);
        if (const auto* identity = record.find("stagingIdentity"))
            state.stagingIdentity = ZVRootedIdentity::fromPropertyList(*identity);
        if (const auto* identity = record.find("rootIdentity"))
            state.rootIdentity = ZVRootedIdentity::fromPropertyList(*identity);
        if (const auto* approvals = record.find("destinationApprovals"))
            for (const auto& approval : approvals->asArray())
                state.destinationApprovals.push_back(ZVRootedApproval::fromPropertyList(approval));
        if (const auto* plan = record.find("transactionPlan")) state.transactionPlan = plan->asData();
        state.sourceRoots = stringListFrom(record.at("sourceRoots"));
        state.manifestHash = record.at("manifestHash").asData();
        if (const auto* pending = record.find("completionPending")) state.completionPending = pending->asData();
        state.completedReceipt = record.at("completedReceipt").asBoolean();
        state.accepted = record.at("accepted").asBoolean();
        state.paused = record.at("paused").asBoolean();
        if (const auto* index = record.find("waitingConflictIndex")) state.waitingConflictIndex = index->asInt64();
        state.conflictResolved = integerSetFrom(record.at("conflictResolved"));
        state.skippedEntries = integerSetFrom(record.at("skippedEntries"));
        if (const auto* decision = record.find("applyAllConflict")) transfer.applyAllConflict = decision->asUInt64();
        state.lastError = int32From(record.at("lastError"));
        for (const auto& entry : record.at("entries").asArray()) transfer.entries.push_back(entryFrom(entry));
        if (const auto* fetch = record.find("fetchRequestID")) state.fetchRequestID = fetch->asData();
        if (const auto* reason = record.find("reason")) state.reason = uint32From(*reason);
        if (const auto* reason = record.find("peerReason")) state.peerReason = uint32From(*reason);
        if (const auto* names = record.find("boundNames")) state.boundNames = stringListFrom(*names);
        return transfer;
    } catch (const PropertyListError&) {
        return std::nullopt;
    }
}

std::optional<ZVBytes> encodeJournalDelta(const ZVMacJournalDelta& delta) {
    if (!delta.planItem && !(delta.entry && delta.manifestMessage)) {
        // A chunk's step, one for each chunk received or acknowledged: straight from the fields,
        // keys in byte order, with the bytes the tree gives.
        try {
            BinaryPropertyListWriter writer;
            writer.beginDictionary();
            writer.key("base");
            writer.integer(delta.base);
            writer.key("bitmap");
            writer.integer(delta.bitmap);
            writer.key("entryIndex");
            writer.integer(delta.entryIndex);
            writer.key("replayAction");
            writer.string(delta.replayAction);
            writer.key("through");
            writer.integer(delta.through);
            writer.key("transitionKey");
            writer.string(delta.transitionKey);
            writer.endDictionary();
            return writer.finish();
        } catch (const PropertyListError&) {
            // Text that is not UTF-8: the tree decides how it is stored, or refuses it.
        }
    }
    try {
        PropertyList value = PropertyList::dictionary();
        value.set("transitionKey", PropertyList::string(delta.transitionKey));
        value.set("replayAction", PropertyList::string(delta.replayAction));
        if (delta.planItem) {
            value.set("planItem", PropertyList::unsignedInteger(*delta.planItem));
            value.set("planItemValue", PropertyList::data(delta.planItemValue));
        } else if (delta.entry && delta.manifestMessage) {
            value.set("manifestMessage", PropertyList::data(*delta.manifestMessage));
            value.set("entry", entryValue(*delta.entry));
        } else {
            value.set("entryIndex", PropertyList::unsignedInteger(delta.entryIndex));
            value.set("through", PropertyList::unsignedInteger(delta.through));
            value.set("base", PropertyList::unsignedInteger(delta.base));
            value.set("bitmap", PropertyList::unsignedInteger(delta.bitmap));
        }
        return value.encodeBinary();
    } catch (const PropertyListError&) {
        return std::nullopt;
    }
}

ZVBytes applyJournalDeltas(ZVByteView plaintext, const std::vector<ZVBytes>& deltas) {
    ZVBytes unchanged(plaintext.begin(), plaintext.end());
    if (deltas.empty()) return unchanged;
    PropertyList record;
    PropertyList::Array entries, prefix;
    try {
        record = PropertyList::decodeBinary(plaintext);
        entries = record.at("entries").asArray();
        prefix = record.at("manifestPrefix").asArray();
    } catch (const PropertyListError&) {
        return unchanged;
    }
    size_t applied = 0;
    std::optional<RootedFileTransaction::Plan> plan;  // decoded once a delta changes one of its items
    for (const auto& bytes : deltas) {
        try {
            const PropertyList delta = PropertyList::decodeBinary(bytes);
            const std::string transitionKey = delta.at("transitionKey").asString();
            const std::string replayAction = delta.at("replayAction").asString();
            if (const auto* planItem = delta.find("planItem")) {
                const uint64_t index = planItem->asUInt64();
                const ZVBytes& value = delta.at("planItemValue").asData();
                try {
                    if (!plan) plan = RootedFileTransaction::Plan::decode(record.at("transactionPlan").asData());
                    if (index >= plan->items.size()) break;
                    plan->items[size_t(index)] = RootedFileTransaction::Plan::decodeItem(value);
                } catch (const PropertyListError&) {
                    throw;
                } catch (const std::exception&) {
                    break;
                }
            } else if (const auto* message = delta.find("manifestMessage")) {
                PropertyList entry = delta.at("entry");
                entryFrom(entry);  // every field there, with its type
                prefix.push_back(PropertyList::data(message->asData()));
                entries.push_back(std::move(entry));
            } else {
                const uint64_t index = delta.at("entryIndex").asUInt64();
                const uint64_t through = delta.at("through").asUInt64();
                const uint64_t base = delta.at("base").asUInt64();
                const uint64_t bitmap = delta.at("bitmap").asUInt64();
                if (index >= entries.size()) break;
                auto& entry = entries[index].asDictionary();
                const uint64_t size = entry.at("size").asUInt64();
                const uint64_t count = transferChunkCount(size);
                auto flags = chunkFlagsFromBitmap(entry.at("chunks").asData(), size_t(count));
                if (!flags || through > count) break;
                // A skipped entry takes no flags (its skip was written whole, before this step).
                if (entry.at("disposition").asString() != "pending") {
                    record.set("transitionKey", PropertyList::string(transitionKey));
                    record.set("replayAction", PropertyList::string(replayAction));
                    ++applied;
                    continue;
                }
                for (uint64_t i = 0; i < through; ++i) (*flags)[i] = true;
                for (uint64_t i = 0; i < 64; ++i)
                    if ((bitmap >> i) & 1 && base + i < count) (*flags)[base + i] = true;
                uint64_t received = 0;
                for (uint64_t i = 0; i < count; ++i)
                    if ((*flags)[i]) received += transferChunkLength(size, i);
                entry["chunks"] = PropertyList::data(packChunkBitmap(*flags));
                entry["received"] = PropertyList::unsignedInteger(received);
            }
            record.set("transitionKey", PropertyList::string(transitionKey));
            record.set("replayAction", PropertyList::string(replayAction));
            ++applied;
        } catch (const PropertyListError&) {
            break;
        }
    }
    if (applied == 0) return unchanged;
    try {
        ZVManifestHasher hasher;
        for (const auto& value : entries) {
            const auto stored = entryFrom(value);
            hasher.add(ZVMacTransferEntry::make(stored.manifestPath, std::nullopt, stored.size, stored.modifiedTime,
                                                stored.directory, stored.digest));
        }
        record.set("manifestHash", PropertyList::data(hasher.digest()));
        if (plan) record.set("transactionPlan", PropertyList::data(plan->encode()));
        record.set("entries", PropertyList::array(std::move(entries)));
        record.set("manifestPrefix", PropertyList::array(std::move(prefix)));
        return record.encodeBinary();
    } catch (const PropertyListError&) {
        return unchanged;
    }
}

std::string transferRegistryKey(std::string_view peerIdentity, std::string_view sessionEpoch, ZVByteView transferID) {
    std::string scope;
    scope.reserve(peerIdentity.size() + 1 + sessionEpoch.size());
    scope.append(peerIdentity).append("|").append(sessionEpoch);
    auto digest = platform::sha256(ZVByteView(reinterpret_cast<const uint8_t*>(scope.data()), scope.size()));
    return hexStringFromData(ZVByteView(digest.data(), 16)) + "-" + hexStringFromData(transferID);
}

}  // namespace corvessa
