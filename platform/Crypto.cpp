#include "platform/Crypto.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace corvessa::platform {

namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One context per thread and direction: creating a context per datagram costs more than the
// cipher itself at datagram sizes.
EVP_CIPHER_CTX* threadContext(bool seal) {
    thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> sealCtx;
    thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> openCtx;
    auto& slot = seal ? sealCtx : openCtx;
    if (!slot) {
        slot.reset(EVP_CIPHER_CTX_new());
        if (!slot) throw CryptoError("cipher context");
        int ok = seal ? EVP_EncryptInit_ex(slot.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                      : EVP_DecryptInit_ex(slot.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
        if (ok != 1 || EVP_CIPHER_CTX_ctrl(slot.get(), EVP_CTRL_GCM_SET_IVLEN, int(kAesGcmNonceBytes), nullptr) != 1) {
            slot.reset();
            throw CryptoError("cipher init");
        }
    }
    return slot.get();
}

void checkSizes(std::span<const uint8_t> key, std::span<const uint8_t> nonce) {
    if (key.size() != kAesGcmKeyBytes) throw CryptoError("key size");
    if (nonce.size() != kAesGcmNonceBytes) throw CryptoError("nonce size");
}

}  // namespace

void aesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                std::span<const uint8_t> additionalData, std::span<const uint8_t> plaintext,
                uint8_t* ciphertextOut, uint8_t* tagOut) {
    checkSizes(key, nonce);
    EVP_CIPHER_CTX* ctx = threadContext(true);
    int len = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1) throw CryptoError("seal init");
    if (!additionalData.empty() &&
        EVP_EncryptUpdate(ctx, nullptr, &len, additionalData.data(), int(additionalData.size())) != 1)
        throw CryptoError("seal aad");
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx, ciphertextOut, &len, plaintext.data(), int(plaintext.size())) != 1)
        throw CryptoError("seal update");
    if (EVP_EncryptFinal_ex(ctx, ciphertextOut + plaintext.size(), &len) != 1) throw CryptoError("seal final");
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kAesGcmTagBytes), tagOut) != 1)
        throw CryptoError("seal tag");
}

bool aesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                std::span<const uint8_t> additionalData, std::span<const uint8_t> ciphertext,
                std::span<const uint8_t> tag, uint8_t* plaintextOut) {
    if (key.size() != kAesGcmKeyBytes || nonce.size() != kAesGcmNonceBytes || tag.size() != kAesGcmTagBytes)
        return false;
    EVP_CIPHER_CTX* ctx = threadContext(false);
    int len = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1) return false;
    if (!additionalData.empty() &&
        EVP_DecryptUpdate(ctx, nullptr, &len, additionalData.data(), int(additionalData.size())) != 1)
        return false;
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(ctx, plaintextOut, &len, ciphertext.data(), int(ciphertext.size())) != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kAesGcmTagBytes), const_cast<uint8_t*>(tag.data())) != 1)
        return false;
    return EVP_DecryptFinal_ex(ctx, plaintextOut + ciphertext.size(), &len) == 1;
}

Sha256Digest sha256(std::span<const uint8_t> data) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
        throw CryptoError("sha256");
    return digest;
}

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : context_(new Context) {
    context_->md = EVP_MD_CTX_new();
    if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context_->md);
        delete context_;
        throw CryptoError("sha256 init");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_->md);
    delete context_;
}

void Sha256::update(std::span<const uint8_t> data) {
    if (!data.empty() && EVP_DigestUpdate(context_->md, data.data(), data.size()) != 1)
        throw CryptoError("sha256 update");
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1 || length != 32 ||
        EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1)
        throw CryptoError("sha256 final");
    return digest;
}

void secureRandomBytes(std::span<uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), int(out.size())) != 1) throw CryptoError("random");
}

std::vector<uint8_t> secureRandomBytes(size_t count) {
    std::vector<uint8_t> out(count);
    secureRandomBytes(std::span<uint8_t>(out));
    return out;
}

bool constantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvessa::platform
