#include <gtest/gtest.h>

#include <any>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/ThreadDictionary.h"

using namespace corvessa::platform;

namespace {

const std::string kKey = "com.corvessa.file-work.test";

TEST(ThreadDictionary, EntriesBelongToTheirThread) {
    ThreadDictionary::set(kKey, 7);
    ASSERT_NE(ThreadDictionary::find<int>(kKey), nullptr);
    EXPECT_EQ(*ThreadDictionary::find<int>(kKey), 7);
    EXPECT_EQ(ThreadDictionary::find<std::string>(kKey), nullptr);  // another type is not found
    std::thread other([] {
        EXPECT_EQ(ThreadDictionary::get(kKey), nullptr);
        ThreadDictionary::set(kKey, 8);
    });
    other.join();
    EXPECT_EQ(*ThreadDictionary::find<int>(kKey), 7);
    ThreadDictionary::remove(kKey);
    EXPECT_EQ(ThreadDictionary::get(kKey), nullptr);
}

TEST(ThreadDictionary, ScopedEntryLastsForOneRunEvenWhenItThrows) {
    struct Row {
        const char* label;
        bool before;  // the key already held a value
        bool throws;
    } rows[] = {{"fresh", false, false}, {"fresh, throwing", false, true},
                {"nested", true, false}, {"nested, throwing", true, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.before) ThreadDictionary::set(kKey, std::string("outer"));
        auto run = [&] {
            ThreadDictionary::Scoped scoped(kKey, std::string("inner"));
            ASSERT_NE(ThreadDictionary::find<std::string>(kKey), nullptr);
            EXPECT_EQ(*ThreadDictionary::find<std::string>(kKey), "inner");
            if (row.throws) throw std::runtime_error("work failed");
        };
        if (row.throws) {
            EXPECT_THROW(run(), std::runtime_error);
        } else {
            run();
        }
        if (row.before) {
            ASSERT_NE(ThreadDictionary::find<std::string>(kKey), nullptr);
            EXPECT_EQ(*ThreadDictionary::find<std::string>(kKey), "outer");
            ThreadDictionary::remove(kKey);
        } else {
            EXPECT_EQ(ThreadDictionary::get(kKey), nullptr);
        }
    }
}

}  // namespace
