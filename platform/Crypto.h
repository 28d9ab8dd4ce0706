#pragma once
// AES-256-GCM, SHA-256 and secure random bytes over OpenSSL.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace corvessa::platform {

constexpr size_t kAesGcmKeyBytes = 32;
constexpr size_t kAesGcmNonceBytes = 12;
constexpr size_t kAesGcmTagBytes = 16;

using Sha256Digest = std::array<uint8_t, 32>;

struct CryptoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Seals plaintext into ciphertextOut (same length as the plaintext) and tagOut.
// Throws CryptoError when the cipher fails or a size is wrong.
void aesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                std::span<const uint8_t> additionalData, std::span<const uint8_t> plaintext,
                uint8_t* ciphertextOut, uint8_t* tagOut);

// Opens ciphertext into plaintextOut (same length); false when the tag does not authenticate.
bool aesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                std::span<const uint8_t> additionalData, std::span<const uint8_t> ciphertext,
                std::span<const uint8_t> tag, uint8_t* plaintextOut);

Sha256Digest sha256(std::span<const uint8_t> data);

// SHA-256 over data fed in pieces, for files read chunk by chunk. Throws CryptoError.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const uint8_t> data);
    // The digest of everything fed so far; the object starts over afterwards.
    Sha256Digest finish();
    // The digest of everything fed so far, leaving the object to take more.
    Sha256Digest peek() const;

private:
    struct Context;
    Context* context_;
};

// Fills the buffer from the system's secure random source; throws CryptoError on failure.
void secureRandomBytes(std::span<uint8_t> out);
std::vector<uint8_t> secureRandomBytes(size_t count);

// Compares two byte strings in time that does not depend on where they differ.
bool constantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace corvessa::platform
