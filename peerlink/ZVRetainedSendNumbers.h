#pragma once
// The send sequences of every (session key, role, epoch) this process has sealed with. A
// transport takes an epoch's sequence from here when a configuration installs it and puts it
// back when it leaves the key, so returning to a key never restarts its counter and no
// (key, role, send number) seals two datagrams.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "peerlink/ZVSendSequence.h"
#include "platform/Crypto.h"

namespace corvessa {

class ZVRetainedSendNumbers {
public:
    static ZVRetainedSendNumbers& shared();

    void store(const platform::Sha256Digest& keyDigest, uint8_t role, uint32_t epoch, const ZVSendSequence& sequence);
    std::optional<ZVSendSequence> find(const platform::Sha256Digest& keyDigest, uint8_t role, uint32_t epoch) const;

private:
    mutable std::mutex lock_;  // a leaf lock
    std::map<std::tuple<platform::Sha256Digest, uint8_t, uint32_t>, ZVSendSequence> sequences_;
};

}  // namespace corvessa
