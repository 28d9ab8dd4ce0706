#pragma once
// The send sequences of every (session key, role, epoch) this process has sealed with, primary
// and native sibling paths alike. A transport takes an epoch's sequence from here when a
// configuration installs it and puts it back when it leaves the key; a sibling's epoch is
// recorded when the sibling is opened. So returning to a key never restarts a counter, an epoch
// once given to one kind of path is never given to another under the same key, and no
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
    struct Record {
        ZVSendSequence sequence;
        bool sibling = false;  // the epoch belongs to a native sibling path
    };

    static ZVRetainedSendNumbers& shared();

    void store(const platform::Sha256Digest& keyDigest, uint8_t role, uint32_t epoch, const ZVSendSequence& sequence,
               bool sibling = false);
    std::optional<Record> find(const platform::Sha256Digest& keyDigest, uint8_t role, uint32_t epoch) const;

private:
    mutable std::mutex lock_;  // a leaf lock
    std::map<std::tuple<platform::Sha256Digest, uint8_t, uint32_t>, Record> records_;
};

}  // namespace corvessa
