// Which offered paths this side can make, in staging, in the commit's work folder and at the
// destination: a table of lengths and depths at the edges of the limits.
#include <gtest/gtest.h>

#include <string>

#include "files/transfer/ZVMacReceivablePaths.h"

namespace corvessa {
namespace {

std::string repeated(const std::string& piece, int times, const std::string& separator = "/") {
    std::string text;
    for (int i = 0; i < times; ++i) text += (i ? separator : "") + piece;
    return text;
}

TEST(ReceivablePaths, DeepOrLongPathsAreRefused) {
    const std::string staging = "/home/ann/.cache/Corvessa/transfers/" + std::string(32, 'a') + "-" + std::string(32, 'b');
    const std::string destination = "/tmp";
    const std::string transaction = ".zelvane-transaction-" + std::string(65, 'c');
    struct Case {
        const char* what;
        std::string destination;
        std::string path;
        bool directory;
        bool receivable;
    };
    const std::string deepFolder = repeated("d", 490);  // 979 bytes: no staged file fits in it
    const Case cases[] = {
        {"a plain file", destination, "a.txt", false, true},
        {"a file at the bottom of 489 folders", destination, repeated("d", 489) + "/f.txt", false, true},
        {"a file at the bottom of 490 folders", destination, deepFolder + "/f.txt", false, false},
        {"a folder 490 deep", destination, deepFolder, true, false},
        {"a folder 489 deep", destination, repeated("d", 489), true, true},
        {"a name of 255 bytes", destination, std::string(255, 'n'), false, true},
        {"a name of 256 bytes", destination, std::string(256, 'n'), false, false},
        {"a destination that leaves no room for the work folder", "/" + std::string(4000, 'p'), "a.txt", false, false},
        {"one that does", "/" + std::string(3900, 'p'), "a.txt", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isReceivablePath(staging, c.destination, transaction, c.path, c.directory), c.receivable);
    }
}

}  // namespace
}  // namespace corvessa
