#include "platform/Crypto.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace corvessa::platform {

namespace {

// Worker threads (dispatch queues that outlive their owner, encoder and sound threads) may still
// be running or ending when the process exits. OpenSSL's own clean-up at exit would free its
// global locks under them, so it is turned off before anything else asks OpenSSL for work; the
// system reclaims the memory anyway.
__attribute__((constructor(101))) void keepCryptoLibraryUntilExit() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One context per thread and direction: creating a context per datagram costs more than the
// cipher itself at datagram sizes. The context keeps the expanded key of the last call, so a
// run of datagrams under one session key only sets each nonce.
struct ThreadCipher {
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx;
    std::array<uint8_t, kAesGcmKeyBytes> key{};
    bool keyed = false;
    ~ThreadCipher() { OPENSSL_cleanse(key.data(), key.size()); }

    // Key comparison in time independent of the bytes, without a library call per message.
    static bool sameKey(const uint8_t* a, const uint8_t* b) {
        uint64_t difference = 0;
        for (size_t i = 0; i < kAesGcmKeyBytes; i += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            difference |= x ^ y;
        }
        return difference == 0;
    }

    // Readies the context for one message under key and nonce (and, when opening, the expected
    // tag in openParams); false when the cipher refuses.
    bool begin(bool seal, std::span<const uint8_t> newKey, std::span<const uint8_t> nonce,
               const OSSL_PARAM* openParams = nullptr) {
        if (!ctx) {
            ctx.reset(EVP_CIPHER_CTX_new());
            if (!ctx) throw CryptoError("cipher context");
            int ok = seal ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                          : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
            if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kAesGcmNonceBytes), nullptr) != 1) {
                ctx.reset();
                throw CryptoError("cipher init");
            }
        }
        bool same = keyed && sameKey(key.data(), newKey.data());
        const uint8_t* keyBytes = same ? nullptr : newKey.data();
        int ok = seal ? EVP_EncryptInit_ex2(ctx.get(), nullptr, keyBytes, nonce.data(), nullptr)
                      : EVP_DecryptInit_ex2(ctx.get(), nullptr, keyBytes, nonce.data(), openParams);
        keyed = ok == 1;
        if (keyed && !same) std::copy(newKey.begin(), newKey.end(), key.begin());
        return keyed;
    }
};

ThreadCipher& threadCipher(bool seal) {
    thread_local ThreadCipher sealCipher;
    thread_local ThreadCipher openCipher;
    return seal ? sealCipher : openCipher;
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
    ThreadCipher& cipher = threadCipher(true);
    if (!cipher.begin(true, key, nonce)) throw CryptoError("seal init");
    EVP_CIPHER_CTX* ctx = cipher.ctx.get();
    int len = 0;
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
    ThreadCipher& cipher = threadCipher(false);
    // The expected tag goes in with the nonce: one parameter call less per message.
    OSSL_PARAM tagParams[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(tag.data()), tag.size()),
        OSSL_PARAM_construct_end()};
    if (!cipher.begin(false, key, nonce, tagParams)) return false;
    EVP_CIPHER_CTX* ctx = cipher.ctx.get();
    int len = 0;
    if (!additionalData.empty() &&
        EVP_DecryptUpdate(ctx, nullptr, &len, additionalData.data(), int(additionalData.size())) != 1)
        return false;
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(ctx, plaintextOut, &len, ciphertext.data(), int(ciphertext.size())) != 1)
        return false;
    return EVP_DecryptFinal_ex(ctx, plaintextOut + ciphertext.size(), &len) == 1;
}

namespace {

// SHA-256 fetched from the provider once: fetched implicitly on every digest it costs more than
// hashing a short text. Kept until exit, as the library's own tables are.
const EVP_MD* sha256Method() {
    static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!method) throw CryptoError("sha256 fetch");
    return method;
}

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> data) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, sha256Method(), nullptr) != 1 || length != 32)
        throw CryptoError("sha256");
    return digest;
}

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : context_(new Context) {
    context_->md = EVP_MD_CTX_new();
    if (!context_->md || EVP_DigestInit_ex(context_->md, sha256Method(), nullptr) != 1) {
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
        EVP_DigestInit_ex(context_->md, sha256Method(), nullptr) != 1)
        throw CryptoError("sha256 final");
    return digest;
}

Sha256Digest Sha256::peek() const {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    bool ok = copy && EVP_MD_CTX_copy_ex(copy, context_->md) == 1 && EVP_DigestFinal_ex(copy, digest.data(), &length) == 1 &&
              length == 32;
    EVP_MD_CTX_free(copy);
    if (!ok) throw CryptoError("sha256 peek");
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
