// Name order for the user: case does not count, and sort keys order exactly as comparisons do.
// Only ASCII order is pinned: the rest depends on the locale the tests run under.
#include "platform/Collation.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvessa::platform {
namespace {

TEST(Collation, AsciiNamesSortWithoutRegardToCase) {
    const auto& collation = Collation::current();
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"apple", "Banana", -1}, {"Banana", "cherry", -1}, {"cherry", "apple", 1}, {"README", "readme", 0},
        {"a", "B", -1},          {"Zeta", "alpha", 1},     {"file10", "file9", -1}, {"", "a", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(collation.compare(c.a, c.b), c.order);
        std::string keyA = collation.sortKey(c.a), keyB = collation.sortKey(c.b);
        int keyOrder = keyA < keyB ? -1 : keyA > keyB ? 1 : 0;
        EXPECT_EQ(keyOrder, c.order);
    }
}

TEST(Collation, TextThatIsNotUTF8HasNoKeyAndSortsLast) {
    const auto& collation = Collation::current();
    EXPECT_EQ(collation.sortKey("bad\xff"), "");
    EXPECT_LT(collation.compare("zzz", "bad\xff"), 0);
    EXPECT_GT(collation.compare("bad\xff", "zzz"), 0);
}

TEST(Collation, ThreadsSortAtOnceWithTheSameResult) {
    std::vector<std::string> names;
    for (int i = 0; i < 500; ++i) names.push_back((i % 2 ? "Name" : "name") + std::to_string(i * 7919 % 1000));
    auto sorted = [&] {
        auto copy = names;
        const auto& collation = Collation::current();
        std::stable_sort(copy.begin(), copy.end(),
                         [&](const std::string& a, const std::string& b) { return collation.sortKey(a) < collation.sortKey(b); });
        return copy;
    };
    auto expected = sorted();
    std::vector<std::vector<std::string>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) threads.emplace_back([&] { result = sorted(); });
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST(Collation, StrictUTF8) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9t\xc3\xa9", true},          // été
        {"\xf0\x9f\x93\x81", true},           // a four-byte character
        {"\xc0\xaf", false},                  // overlong "/"
        {"\xed\xa0\x80", false},              // a surrogate
        {"\xf4\x90\x80\x80", false},          // above U+10FFFF
        {"\xe2\x82", false},                  // cut short
        {std::string("a\0b", 3), true},       // a zero byte is a character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isValidUTF8(c.text), c.valid);
    }
}

}  // namespace
}  // namespace corvessa::platform
