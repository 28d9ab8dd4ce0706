#pragma once
// The host's end of a session for tests of the real controller's file side: a reliable test host
// that admits every hello, with the file messages the controller sends decoded.
//
// Header-only, so that only the test binaries that use it link the file services.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/transfer/ZVFileMessage.h"
#include "peerlink/ZVReliableDataWire.h"
#include "support/ChildProcess.h"
#include "support/ReliableTestHost.h"
#include "support/StreamingTestHost.h"

namespace corvessa::testing {

class FileTestHost : public ReliableTestHost {
public:
    FileTestHost() : ReliableTestHost({ZVBytes{1, 0, 0, 0}}) {}

    // The real controller for a session with this host ("req-9", send epoch 11): no observed
    // peer, and the features token of the grant (none without one).
    std::unique_ptr<ChildProcess> startController(const std::string& sessionID, std::optional<uint32_t> grant,
                                                  const ChildProcess::Options& options = {}) const {
        auto arguments = controllerSessionArguments(port(), key(), "req-9", 11, sessionID);
        arguments.push_back("-");
        if (grant) arguments.push_back("features1:req-9:" + std::to_string(*grant) + ":60:2");
        return ChildProcess::spawn(CORVESSA_CLIENT_BIN, arguments, options);
    }

    bool send(const ZVBytes& message, ZVReliablePriority priority) {
        return ReliableTestHost::send(reliabledata::fileTag, message, priority);
    }
    bool sendTaken(const ZVBytes& message, std::chrono::milliseconds timeout) {
        return ReliableTestHost::sendTaken(reliabledata::fileTag, message, timeout);
    }
    // Every file message under that transfer ID so far, in arrival order.
    std::vector<ZVFileMessage> answersFor(const ZVBytes& id) {
        std::vector<ZVFileMessage> found;
        for (const auto& bytes : received(reliabledata::fileTag)) {
            auto message = ZVFileMessage::decode(bytes);
            if (message && message->transferID == id) found.push_back(*message);
        }
        return found;
    }
};

}  // namespace corvessa::testing
