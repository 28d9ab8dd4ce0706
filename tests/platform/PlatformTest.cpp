#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "common/Hex.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/DispatchQueue.h"
#include "platform/Errno.h"

using namespace corvessa;
using namespace corvessa::platform;

TEST(Crypto, AesGcmMatchesKnownVector) {
    // NIST GCM test case 16 (AES-256, 60-byte plaintext, 20-byte AAD, 12-byte IV).
    auto key = *decodeHexSubstring("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    auto iv = *decodeHexSubstring("cafebabefacedbaddecaf888");
    auto aad = *decodeHexSubstring("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    auto plain = *decodeHexSubstring(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    std::vector<uint8_t> cipher(plain.size()), tag(16);
    aesGcmSeal(key, iv, aad, plain, cipher.data(), tag.data());
    EXPECT_EQ(hexStringFromData(cipher),
              "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662");
    EXPECT_EQ(hexStringFromData(tag), "76fc6ece0f4e1768cddf8853bb2d551b");

    std::vector<uint8_t> opened(cipher.size());
    EXPECT_TRUE(aesGcmOpen(key, iv, aad, cipher, tag, opened.data()));
    EXPECT_EQ(opened, plain);
    aad[0] ^= 1;
    EXPECT_FALSE(aesGcmOpen(key, iv, aad, cipher, tag, opened.data()));
}

TEST(Crypto, EachCallUsesItsOwnKeyAndNonce) {
    // The thread's cipher keeps the last key; every change of key or nonce must still count.
    auto key = *decodeHexSubstring("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    auto other = key;
    other[31] ^= 1;
    auto otherAtStart = key;  // the remembered key is compared in words: a change in any of them counts
    otherAtStart[0] ^= 0x80;
    auto iv = *decodeHexSubstring("cafebabefacedbaddecaf888");
    auto otherIv = iv;
    otherIv[11] ^= 1;
    auto aad = *decodeHexSubstring("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    auto plain = *decodeHexSubstring("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72");
    auto seal = [&](const std::vector<uint8_t>& k, const std::vector<uint8_t>& n) {
        std::vector<uint8_t> out(plain.size() + 16);
        aesGcmSeal(k, n, aad, plain, out.data(), out.data() + plain.size());
        return out;
    };
    auto opens = [&](const std::vector<uint8_t>& k, const std::vector<uint8_t>& n, const std::vector<uint8_t>& sealed) {
        std::vector<uint8_t> out(plain.size());
        std::span<const uint8_t> bytes(sealed);
        return aesGcmOpen(k, n, aad, bytes.first(plain.size()), bytes.subspan(plain.size()), out.data()) && out == plain;
    };
    const auto first = seal(key, iv);
    EXPECT_EQ(hexStringFromData(std::span<const uint8_t>(first).first(plain.size())),
              "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa");
    EXPECT_EQ(seal(key, iv), first);
    const auto underOther = seal(other, iv);
    const auto otherNonce = seal(key, otherIv);
    EXPECT_NE(underOther, first);
    EXPECT_NE(otherNonce, first);
    EXPECT_EQ(seal(key, iv), first);
    const auto underOtherAtStart = seal(otherAtStart, iv);
    auto badTag = first;
    badTag.back() ^= 1;
    struct Case {
        const std::vector<uint8_t>* key;
        const std::vector<uint8_t>* nonce;
        const std::vector<uint8_t>* sealed;
        bool opens;
    };
    const Case cases[] = {
        {&key, &iv, &first, true},         {&other, &iv, &first, false},       {&key, &iv, &first, true},
        {&other, &iv, &underOther, true},  {&key, &iv, &underOther, false},    {&key, &otherIv, &otherNonce, true},
        {&key, &iv, &otherNonce, false},   {&key, &otherIv, &first, false},    {&key, &iv, &first, true},
        {&otherAtStart, &iv, &underOtherAtStart, true}, {&key, &iv, &underOtherAtStart, false},
        {&otherAtStart, &iv, &first, false},            {&key, &iv, &badTag, false},
        {&key, &iv, &first, true},  // a refused tag does not stay with the thread's cipher
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(opens(*cases[i].key, *cases[i].nonce, *cases[i].sealed), cases[i].opens) << i;
    }
}

TEST(Crypto, Sha256AndRandom) {
    std::string abc = "abc";
    auto digest = sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()));
    EXPECT_EQ(hexStringFromData(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(secureRandomBytes(16), secureRandomBytes(16));
    std::vector<uint8_t> a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4};
    EXPECT_TRUE(constantTimeEquals(a, b));
    EXPECT_FALSE(constantTimeEquals(a, c));
}

TEST(Crypto, Sha256InPiecesMatchesOneShot) {
    std::vector<uint8_t> data(300000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 9));
    Sha256 hash;
    // Piece sizes around the 64-byte block boundary, an empty piece, and one large remainder.
    size_t pieces[] = {1, 63, 64, 65, 0, 4096, 262144};
    size_t at = 0;
    for (size_t piece : pieces) {
        hash.update(std::span<const uint8_t>(data.data() + at, piece));
        at += piece;
    }
    hash.update(std::span<const uint8_t>(data.data() + at, data.size() - at));
    EXPECT_EQ(hash.finish(), sha256(data));
    // The object starts over after finish.
    std::string abc = "abc";
    hash.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()));
    EXPECT_EQ(hexStringFromData(hash.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A peek gives the digest so far and leaves the hash to take more.
    hash.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(abc.data()), 1));
    EXPECT_EQ(hexStringFromData(hash.peek()), "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
    hash.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(abc.data()) + 1, 2));
    EXPECT_EQ(hexStringFromData(hash.peek()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexStringFromData(hash.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Errno, TravelsInTheMacNumbering) {
    struct Case { int linuxErrno; int mac; } cases[] = {
        {ENOENT, 2}, {EACCES, 13}, {EAGAIN, 35}, {ENOTSUP, 45}, {ETIMEDOUT, 60}, {ELOOP, 62},
        {ENAMETOOLONG, 63}, {ENOTEMPTY, 66}, {EDQUOT, 69}, {ESTALE, 70}, {ECANCELED, 89},
        {EBADMSG, 94}, {EPROTO, 100}, {EADDRNOTAVAIL, 49}, {ENETUNREACH, 51}, {EHOSTUNREACH, 65},
        {EKEYEXPIRED, 5},
    };
    for (auto c : cases) EXPECT_EQ(portableErrno(c.linuxErrno), c.mac) << c.linuxErrno;
}

TEST(DispatchQueue, SerialQueueRunsInOrderAndDelayed) {
    auto queue = DispatchQueue::serial("com.corvessa.test");
    std::vector<int> order;
    std::promise<void> done;
    // Work runs in the order of its due time: the two immediate items are queued before the delayed
    // one is asked for, so however slowly this thread is scheduled, they come first.
    auto asked = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ran;
    queue->async([&] { order.push_back(1); });
    queue->async([&] { order.push_back(2); });
    queue->asyncAfter(std::chrono::milliseconds(30), [&] {
        ran = std::chrono::steady_clock::now();
        order.push_back(3);
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_GE(ran - asked, std::chrono::milliseconds(30));
    bool inside = false;
    queue->sync([&] { inside = queue->isCurrent(); });
    EXPECT_TRUE(inside);
}

TEST(DispatchQueue, TimerRepeatsUntilCancelled) {
    auto queue = DispatchQueue::serial("com.corvessa.timer-test");
    std::atomic<int> runs{0};
    {
        DispatchTimer timer(queue, std::chrono::milliseconds(5), [&] { ++runs; });
        while (runs < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    queue->sync([] {});
    int after = runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(runs, after);
}

TEST(Clock, BothClocksAdvance) {
    auto a = uptimeNanoseconds();
    auto b = continuousMilliseconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(uptimeNanoseconds(), a);
    EXPECT_GE(continuousMilliseconds(), b + 4);
}

TEST(DispatchQueue, LastReferenceDroppedOnItsOwnWorkerIsSafe) {
    // Work that holds the only reference to its queue ends the queue from inside it.
    std::promise<void> done;
    {
        auto queue = DispatchQueue::serial("com.corvessa.self-release");
        queue->async([queue, &done]() mutable {
            queue.reset();
            done.set_value();
        });
    }
    done.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the detached worker end
}
