// The "ZVXT" payload and the content fingerprints, against literal bytes and digests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "common/Hex.h"
#include "files/clipboard/ZVClipboardFingerprints.h"
#include "files/clipboard/ZVClipboardTextPayload.h"

using namespace corvessa;

TEST(ClipboardTextPayload, DecodesOnlyOneTerminatedValidText) {
    struct Case {
        const char* name;
        ZVBytes payload;
        std::optional<std::string> text;
    };
    ZVBytes longest(1048576, 'a');
    longest.back() = 0;
    ZVBytes tooLong(1048577, 'a');
    tooLong.back() = 0;
    for (const Case& c : {Case{"a lone zero is the empty text", {0}, std::string()},
                          Case{"text and its zero", {'a', 'b', 'c', 0}, std::string("abc")},
                          Case{"UTF-8", {0xC3, 0xA9, 0}, std::string("\xC3\xA9")},
                          Case{"no final zero", {'a', 'b', 'c'}, std::nullopt},
                          Case{"a zero before the end", {'a', 0, 'b', 0}, std::nullopt},
                          Case{"empty", {}, std::nullopt},
                          Case{"invalid UTF-8", {0xC3, 0x28, 0}, std::nullopt},
                          Case{"1,048,576 bytes", longest, std::string(1048575, 'a')},
                          Case{"1,048,577 bytes", tooLong, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeClipboardTextPayload(c.payload), c.text);
    }
}

TEST(ClipboardTextPayload, EncodesTextUpTo1048575BytesWithoutNul) {
    EXPECT_EQ(encodeClipboardTextPayload(""), ZVBytes({0}));
    EXPECT_EQ(encodeClipboardTextPayload("hi"), ZVBytes({'h', 'i', 0}));
    EXPECT_EQ(encodeClipboardTextPayload(std::string(1048575, 'a'))->size(), 1048576u);
    EXPECT_FALSE(encodeClipboardTextPayload(std::string(1048576, 'a')));
    EXPECT_FALSE(encodeClipboardTextPayload(std::string("a\0b", 3)));
}

TEST(ClipboardFingerprints, TextIsHashedWithLineEndsAsLF) {
    auto lf = fingerprintClipboardText("a\nb");
    ASSERT_TRUE(lf);
    // SHA-256 of the three bytes "a\nb".
    EXPECT_EQ(hexStringFromData(*lf), "7e18f737311b2dc3b2f269dd78396b0351f14fb66efa879f768cb23181883c78");
    EXPECT_EQ(fingerprintClipboardText("a\r\nb"), lf);
    EXPECT_NE(fingerprintClipboardText("a\rb"), lf);
    // SHA-256 of "" is the published empty digest.
    EXPECT_EQ(hexStringFromData(*fingerprintClipboardText("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(fingerprintClipboardText(std::string(1048575, 'a')));
    EXPECT_FALSE(fingerprintClipboardText(std::string(1048576, 'a')));
    EXPECT_FALSE(fingerprintClipboardText(std::string("\0", 1)));
}

namespace {

// What the fingerprint of a file list hashes, spelled out: per entry its path and a NUL, its size
// (0 for a folder) and its modification time as the bits of an IEEE double, both little-endian;
// the digest is taken with OpenSSL's one-shot SHA-256.
ZVBytes filesFingerprint(const std::vector<std::tuple<std::string, uint64_t, double>>& entries) {
    std::string bytes;
    auto appendLE = [&bytes](uint64_t value) {
        for (int i = 0; i < 8; ++i) bytes.push_back(char(value >> (8 * i)));
    };
    for (const auto& [path, size, modified] : entries) {
        bytes.append(path);
        bytes.push_back('\0');
        appendLE(size);
        uint64_t bits;
        std::memcpy(&bits, &modified, sizeof bits);
        appendLE(bits);
    }
    ZVBytes digest(32);
    unsigned length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
    return digest;
}

// Sets a file's modification time to whole seconds plus half a second.
void setModified(const std::string& path, time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 500'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace

TEST(ClipboardFingerprints, FilesByPathSizeAndTimeButNeverThroughALink) {
    auto root = std::filesystem::temp_directory_path() / ("clipboard-files-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "folder");
    std::ofstream(root / "one") << "12345";
    std::filesystem::create_symlink(root / "one", root / "link");
    std::string one = (root / "one").string(), folder = (root / "folder").string();

    setModified(one, 1'700'000'000);
    setModified(folder, 1'600'000'000);

    auto first = fingerprintClipboardFiles({one, folder});
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, filesFingerprint({{one, 5, 1'700'000'000.5}, {folder, 0, 1'600'000'000.5}}));
    // "." and ".." are standardised away.
    EXPECT_EQ(fingerprintClipboardFiles({(root / "folder" / ".." / "one").string(), folder}), first);
    EXPECT_NE(fingerprintClipboardFiles({folder, one}), first);
    std::ofstream(root / "one", std::ios::app) << "6";
    EXPECT_NE(fingerprintClipboardFiles({one, folder}), first);

    EXPECT_FALSE(fingerprintClipboardFiles({}));
    EXPECT_FALSE(fingerprintClipboardFiles(std::vector<std::string>(129, one)));
    EXPECT_TRUE(fingerprintClipboardFiles(std::vector<std::string>(128, one)));
    EXPECT_FALSE(fingerprintClipboardFiles({one, (root / "link").string()}));
    EXPECT_FALSE(fingerprintClipboardFiles({(root / "missing").string()}));
    std::filesystem::remove_all(root);
}
