#include "FileBenchSupport.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "files/storage/ZVMacFileSystem.h"
#include "platform/Crypto.h"
#include "tests/support/FileSessionPair.h"

namespace corvessa::bench {

void writeRandomFile(const std::string& path, uint64_t bytes, std::mt19937_64& random) {
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0) std::abort();
    std::vector<uint64_t> block(kFileBlockBytes / 8);
    for (uint64_t written = 0; written < bytes;) {
        for (auto& word : block) word = random();
        size_t length = size_t(std::min<uint64_t>(kFileBlockBytes, bytes - written));
        if (::write(file, block.data(), length) != ssize_t(length)) std::abort();
        written += length;
    }
    ::fsync(file);
    ::close(file);
}

void rawSha256(const std::string& path) {
    static thread_local std::vector<uint8_t> block(kFileBlockBytes);
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    ssize_t count;
    while ((count = ::read(descriptor, block.data(), block.size())) > 0)
        EVP_DigestUpdate(context, block.data(), size_t(count));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    ::close(descriptor);
    benchmark::DoNotOptimize(digest);
}

std::shared_ptr<ZVMacFileBridge> controllerFileBridge(const std::string& home) {
    ZVMacFileBridge::Configuration configuration;
    configuration.role = ZVMacFileRole::controller;
    configuration.filesystem = std::make_shared<ZVMacFileSystem>(home, "/", home + "/volumes");
    testing::configureHome(configuration, home, "bench-peer");
    configuration.send = [](const ZVBytes&, ZVReliablePriority) { return true; };
    return ZVMacFileBridge::create(std::move(configuration));
}

ZVBytes sealedRecord(ZVByteView key, ZVByteView plaintext) {
    ZVBytes box(platform::kAesGcmNonceBytes + plaintext.size() + platform::kAesGcmTagBytes);
    platform::secureRandomBytes(std::span<uint8_t>(box.data(), platform::kAesGcmNonceBytes));
    uint8_t* ciphertext = box.data() + platform::kAesGcmNonceBytes;
    platform::aesGcmSeal(key, ZVByteView(box.data(), platform::kAesGcmNonceBytes), {}, plaintext, ciphertext,
                         ciphertext + plaintext.size());
    return box;
}

}  // namespace corvessa::bench
