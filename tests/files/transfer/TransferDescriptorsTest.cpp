// Many small copies in one session, both ways (offered by the controller and fetched by it, so
// that each side both sends and receives): once a copy has ended, neither side keeps anything of
// it open, neither the folder chains of its destination and staging, nor its progress log, nor
// what its commit or clean-up retired. The process's descriptors after the last copy are those
// after the first, give or take a few that other work may hold for a moment.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <unistd.h>

#include "TransferTestSupport.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using Role = ZVMacFileRole;

constexpr int kCopiesEachWay = 100;
constexpr size_t kDescriptorSlack = 10;

// What each open descriptor of this process names, by number.
std::map<int, std::string> openDescriptors() {
    std::map<int, std::string> open;
    std::error_code error;
    for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
        std::error_code unreadable;
        const fs::path target = fs::read_symlink(it->path(), unreadable);
        open.emplace(std::stoi(it->path().filename().string()), unreadable ? "?" : target.string());
    }
    return open;
}

// The descriptors of now that before did not have, for a failure's message.
std::string newDescriptors(const std::map<int, std::string>& before, const std::map<int, std::string>& now) {
    std::string text;
    for (const auto& [number, target] : now)
        if (!before.count(number) || before.at(number) != target) text += std::to_string(number) + " " + target + "\n";
    return text;
}

// One copy of a small file into the other side's folder, waited for until both sides published
// it completed and let it go. Offered by the controller (host receives) or fetched by it
// (controller receives).
class SmallCopies {
public:
    explicit SmallCopies(TransferPair& transfer) : transfer_(transfer) {
        for (Role role : {Role::host, Role::controller}) {
            fs::create_directories(outgoing(role));
            fs::create_directories(incoming(role));
        }
    }

    bool copy(Role sender, int number) {
        const std::string name = "note-" + std::to_string(number) + ".txt";
        const std::string text = "copy " + std::to_string(number) + " from " + (sender == Role::host ? "host" : "controller");
        writeFile(outgoing(sender) + "/" + name, text);
        const Role receiver = sender == Role::host ? Role::controller : Role::host;
        std::optional<ZVBytes> id;
        if (sender == Role::controller) {
            id = transfer_.controller().bridge()->startOutgoingTransfer({outgoing(sender) + "/" + name}, incoming(receiver),
                                                                        false);
        } else if (transfer_.controller().bridge()->requestRemoteItem({outgoing(sender) + "/" + name},
                                                                      incoming(receiver), false, {})) {
            // The fetch is answered by the host's next transfer.
            auto& host = transfer_.host();
            host.waitUntil([&] {
                for (const auto& report : host.progress())
                    if (seen_.insert(report.transferID).second) id = report.transferID;
                return id.has_value();
            });
        }
        if (!id) return false;
        seen_.insert(*id);
        for (auto* side : {&transfer_.host(), &transfer_.controller()}) {
            if (!side->waitForState(*id, ZVMacTransferState::completed)) return false;
            if (!side->waitUntil([&] { return !side->bridge()->lookupTransfer(*id); })) return false;
        }
        return readFile(incoming(receiver) + "/" + name) == text;
    }

private:
    std::string outgoing(Role role) const { return transfer_.home(role) + "/Outgoing"; }
    std::string incoming(Role role) const { return transfer_.home(role) + "/Incoming"; }

    TransferPair& transfer_;
    std::set<ZVBytes> seen_;
};

TEST(TransferDescriptors, ManySmallCopiesBothWaysKeepNoDescriptorOpen) {
    TransferPair transfer;
    SmallCopies copies(transfer);
    ASSERT_TRUE(copies.copy(Role::controller, 0));
    ASSERT_TRUE(copies.copy(Role::host, 0));
    const auto afterFirst = openDescriptors();

    for (int number = 1; number < kCopiesEachWay; ++number) {
        ASSERT_TRUE(copies.copy(Role::controller, number)) << "offer " << number;
        ASSERT_TRUE(copies.copy(Role::host, number)) << "fetch " << number;
    }
    // Holds let go off the ending threads (removed folders, replaced records) go shortly after.
    std::map<int, std::string> afterLast;
    transfer.host().waitUntil([&] {
        afterLast = openDescriptors();
        return afterLast.size() <= afterFirst.size() + kDescriptorSlack;
    });
    EXPECT_LE(afterLast.size(), afterFirst.size() + kDescriptorSlack)
        << "opened since the first copies and still open:\n" << newDescriptors(afterFirst, afterLast);
}

}  // namespace
}  // namespace corvessa
