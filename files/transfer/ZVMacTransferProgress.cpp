#include "files/transfer/ZVMacTransferProgress.h"

#include <nlohmann/json.hpp>

#include "common/Hex.h"

namespace corvessa {

std::optional<ZVMacTransferState> transferStateFromRaw(uint8_t raw) {
    if (raw < 1 || raw > 10) return std::nullopt;
    return ZVMacTransferState(raw);
}

std::string ZVMacTransferProgress::eventJSON() const {
    std::string rate = std::to_string(bytesPerSecond);
    std::string json = R"({"type":"file-progress","transferId":")" + hexStringFromData(transferID) +
                       R"(","direction":")" + (outgoing ? "outgoing" : "incoming") +
                       R"(","state":)" + std::to_string(unsigned(state)) +
                       R"(,"completed":)" + std::to_string(completedBytes) +
                       R"(,"total":)" + std::to_string(totalBytes) + R"(,"bytesPerSecond":)" + rate +
                       R"(,"smoothedBytesPerSecond":)" + rate + R"(,"etaSeconds":)" +
                       (etaSeconds == kUnknownEta ? std::string("null") : std::to_string(etaSeconds)) +
                       R"(,"error":)" + std::to_string(error) + R"(,"reason":)" + std::to_string(reason) + "}";
    return json;
}

std::string ZVMacTransferCleanupDeferral::eventJSON() const {
    return R"({"type":"file-cleanup-deferred","transferId":")" + hexStringFromData(transferID) + R"(","stage":")" +
           stage + R"(","error":)" + std::to_string(error) + "}";
}

std::string ZVMacTransferConflict::eventJSON() const {
    try {
        nlohmann::json object = {{"type", "file-conflict"},
                                 {"transferId", hexStringFromData(transferID)},
                                 {"entryIndex", entryIndex},
                                 {"path", path}};
        std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        // The serialiser the parent knows writes every slash escaped.
        std::string escaped;
        escaped.reserve(text.size());
        for (char c : text) {
            if (c == '/') escaped += '\\';
            escaped += c;
        }
        return escaped;
    } catch (const nlohmann::json::exception&) {
        return "{}";
    }
}

void ZVMacTransferRate::sample(uint64_t now, uint64_t completed) {
    if (lastAt != 0 && now > lastAt && completed >= lastBytes) {
        unsigned __int128 bytes = completed - lastBytes;
        unsigned __int128 rate = bytes * 1'000'000'000u / (now - lastAt);
        uint64_t value = rate > UINT64_MAX ? UINT64_MAX : uint64_t(rate);
        if (smoothed == 0) {
            smoothed = value;
        } else {
            unsigned __int128 mixed = (unsigned __int128)value + 3 * (unsigned __int128)smoothed;
            smoothed = uint64_t(mixed >> 2);
        }
    }
    lastAt = now;
    lastBytes = completed;
}

uint64_t ZVMacTransferRate::etaSeconds(uint64_t remaining, uint64_t rate) {
    if (rate == 0) return kUnknownEta;
    unsigned __int128 eta = ((unsigned __int128)remaining + rate - 1) / rate;
    return uint64_t(eta);
}

ZVFileReason transferReasonForErrno(int32_t error, bool writing) {
    switch (error) {
        case 60: return ZVFileReason::busy;           // ETIMEDOUT
        case 94: return ZVFileReason::verifyFailed;   // EBADMSG
        case 100: return ZVFileReason::protocol;      // EPROTO
        default: break;
    }
    ZVFileReason reason = fileReasonForErrno(error, writing);
    return reason == ZVFileReason::none ? ZVFileReason::unspecified : reason;
}

ZVFileTransferError makeFileTransferError(std::string message, uint32_t reason) {
    return ZVFileTransferError{std::move(message), reason};
}

}  // namespace corvessa
