#pragma once
// What the benchmarks that offer local files share: files of random bytes written in 1 MiB
// blocks, the bare SHA-256 of a file read the same way (what an offer's hashing is measured
// against), a controller-role file bridge that sends nowhere, and a record sealed as the
// transfer journal seals its own (for the floors that store records).
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "files/transfer/ZVMacFileBridge.h"

namespace corvessa::bench {

constexpr size_t kFileBlockBytes = 1 << 20;

// A new file of that many bytes from the generator, flushed to disk; aborts on failure.
void writeRandomFile(const std::string& path, uint64_t bytes, std::mt19937_64& random);

// Reads the file in 1 MiB blocks into OpenSSL's SHA-256 and nothing else.
void rawSha256(const std::string& path);

// Keeps everything of its own below home, with the journal, as a program does.
std::shared_ptr<ZVMacFileBridge> controllerFileBridge(const std::string& home);

// AES-256-GCM under the 32-byte key: a random nonce, the ciphertext and the tag, one after
// another.
ZVBytes sealedRecord(ZVByteView key, ZVByteView plaintext);

}  // namespace corvessa::bench
