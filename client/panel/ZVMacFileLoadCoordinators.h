#pragma once
// The decisions behind the remote pane's loads: which roots request or folder listing is still
// current, when to retry once and when to give up. Each event gives the panel an action to carry
// out; the phases are a record for the panel, never read to decide. Main thread only.
#include <cstdint>
#include <string>

#include "common/Bytes.h"

namespace corvessa {

// The next value of a generation counter: 0 is never reached again once stepped.
uint64_t nextGeneration(uint64_t generation);

struct ZVMacFilePanelLoadPhase {
    enum class Kind { loading, retrying, failed, idle, ready };
    Kind kind = Kind::idle;
    int attempt = 0;  // loading, retrying
    int32_t error = 0;  // retrying, failed
    bool operator==(const ZVMacFilePanelLoadPhase&) const = default;
};

struct ZVMacFilePanelLoadAction {
    enum class Kind { retry, fail, ignore, await, ready };
    Kind kind = Kind::ignore;
    int64_t afterMilliseconds = 0;  // retry
    int32_t error = 0;  // retry, fail
    bool operator==(const ZVMacFilePanelLoadAction&) const = default;
};

struct ZVMacRemoteListLoadPhase {
    enum class Kind { loading, receiving, retrying, ready, failed, idle };
    Kind kind = Kind::idle;
    std::string path{};
    int attempt = 0;  // loading, receiving, retrying
    int32_t error = 0;  // retrying, failed
    bool operator==(const ZVMacRemoteListLoadPhase&) const = default;
};

struct ZVMacRemoteListLoadAction {
    enum class Kind { retry, ready, fail, ignore, await };
    Kind kind = Kind::ignore;
    std::string path{};  // retry, ready, fail
    int64_t afterMilliseconds = 0;  // retry
    int32_t error = 0;  // retry, fail
    bool operator==(const ZVMacRemoteListLoadAction&) const = default;
};

// The remote roots load.
class ZVMacFilePanelLoadCoordinator {
public:
    static constexpr int maximumAttempts = 2;
    static constexpr int64_t retryDelayMilliseconds = 250;

    uint64_t presentation = 0;
    ZVMacFilePanelLoadPhase phase;
    int attempts = 0;
    ZVBytes activeRequestID;

    void reset();
    // restart: a fresh load with its own attempts; otherwise a retry of the current one.
    bool begin(const ZVBytes& requestID, bool restart);
    ZVMacFilePanelLoadAction fail(int32_t error);
    ZVMacFilePanelLoadAction complete(const ZVBytes& requestID, bool more, int32_t error);
};

// The remote folder listing.
class ZVMacRemoteListLoadCoordinator {
public:
    ZVMacRemoteListLoadCoordinator(int maximumAttempts = 2, int64_t retryDelayMilliseconds = 250);

    const int maximumAttempts;
    const int64_t retryDelayMilliseconds;
    uint64_t presentation = 0;
    uint64_t navigation = 0;
    ZVMacRemoteListLoadPhase phase;
    int attempts = 0;
    // The folder being loaded. The panel sets it to the canonical path that page 0 carries before
    // handing that page on, so later pages and the end are matched against it.
    std::string activePath;
    ZVBytes activeRequestID;

    void reset();
    bool begin(const std::string& path, const ZVBytes& requestID, bool restart);
    ZVMacRemoteListLoadAction fail(int32_t error);
    ZVMacRemoteListLoadAction receivePage(const ZVBytes& requestID, const std::string& path, int32_t error);
    ZVMacRemoteListLoadAction finish(const ZVBytes& requestID);
};

}  // namespace corvessa
