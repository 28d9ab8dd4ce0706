// Many small copies in one session, both ways (so that each side both sends and receives): once a
// copy has ended, neither side keeps anything of it open, neither the folder chains of its
// destination and staging, nor its progress log, nor what its commit or clean-up retired. The
// descriptors after the last copy are those after the first, give or take a few that other work
// may hold for a moment; and two peer programs whose descriptor limit is lowered finish every
// copy the controller offers the host (the controller takes in only what it asked for).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <unistd.h>

#include "TransferTestSupport.h"
#include "common/Hex.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/FreeUdpPort.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using Role = ZVMacFileRole;

constexpr int kCopiesEachWay = 100;
constexpr size_t kDescriptorSlack = 10;

// What each open descriptor of a process names, by number.
std::map<int, std::string> openDescriptors(const std::string& process = "self") {
    std::map<int, std::string> open;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + process + "/fd", error), end; !error && it != end; it.increment(error)) {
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
                    if (seen_.insert(hexStringFromData(report.transferID)).second) id = report.transferID;
                return id.has_value();
            });
        }
        if (!id) return false;
        seen_.insert(hexStringFromData(*id));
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
    std::set<std::string> seen_;  // transfer IDs in hexadecimal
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

// One file peer program (tests/peer) with its descriptor limit lowered, offering or receiving.
class LimitedFilePeer {
public:
    static constexpr int kDescriptorLimit = 256;

    LimitedFilePeer(bool host, std::string home, const std::string& key, uint16_t port, uint16_t remote)
        : home_(std::move(home)) {
        fs::create_directories(outgoing());
        fs::create_directories(incoming());
        process_ = ChildProcess::spawn(
            CORVESSA_FILE_PEER_BIN,
            {"--role", host ? "host" : "controller", "--home", home_, "--peer", host ? kControllerPeerName : kHostPeerName,
             "--key", key, "--port", std::to_string(port), "--remote-port", std::to_string(remote), "--epoch", "1",
             "--descriptor-limit", std::to_string(kDescriptorLimit)});
    }
    std::string outgoing() const { return home_ + "/Outgoing"; }
    std::string incoming() const { return home_ + "/Incoming"; }
    std::map<int, std::string> descriptors() const { return openDescriptors(std::to_string(process_->pid())); }
    void write(const std::string& line) { process_->writeLine(line); }
    // Reads on until a line begins with or holds the text; the line, or none.
    std::optional<std::string> waitFor(const std::string& text) {
        while (auto line = process_->readLine()) {
            transcript_ += *line + "\n";
            if (line->find(text) != std::string::npos) return line;
        }
        return std::nullopt;
    }
    bool waitForCompleted(const std::string& transferID) {
        while (auto line = waitFor(R"("transferId":")" + transferID + R"(")"))
            if (line->find(R"("state":7,)") != std::string::npos) return true;
        return false;
    }
    std::string transcript() const { return transcript_ + "standard error:\n" + process_->errorText(); }

private:
    std::string home_;
    std::unique_ptr<ChildProcess> process_;
    std::string transcript_;
};

// The sender offers one small file into the receiver's folder; true once both completed it and
// it arrived whole.
bool offerSmallCopy(LimitedFilePeer& sender, LimitedFilePeer& receiver, int number) {
    const std::string name = "note-" + std::to_string(number) + ".txt";
    const std::string text = "copy " + std::to_string(number);
    writeFile(sender.outgoing() + "/" + name, text);
    sender.write("offer " + sender.outgoing() + "/" + name + " " + receiver.incoming());
    auto offered = sender.waitFor("OFFERED ");
    if (!offered) return false;
    const std::string id = offered->substr(offered->find(' ') + 1);
    return sender.waitForCompleted(id) && receiver.waitForCompleted(id) &&
           readFile(receiver.incoming() + "/" + name) == text;
}

TEST(TransferDescriptors, PeerProgramsWithALowDescriptorLimitFinishManySmallCopies) {
    TemporaryFolder folder;
    const std::string key = hexStringFromData(platform::secureRandomBytes(32));
    const uint16_t hostPort = freeUdpPort(), controllerPort = freeUdpPort();
    LimitedFilePeer host(true, folder / "host", key, hostPort, controllerPort);
    LimitedFilePeer controller(false, folder / "controller", key, controllerPort, hostPort);
    ASSERT_TRUE(host.waitFor("RESTORED")) << host.transcript();
    ASSERT_TRUE(controller.waitFor("RESTORED")) << controller.transcript();

    auto copy = [&](int number) {
        EXPECT_TRUE(offerSmallCopy(controller, host, number))
            << "copy " << number << "\nhost:\n" << host.transcript() << "controller:\n" << controller.transcript();
    };
    copy(0);
    const auto hostAfterFirst = host.descriptors(), controllerAfterFirst = controller.descriptors();
    for (int number = 1; number < kCopiesEachWay && !::testing::Test::HasFailure(); ++number) copy(number);
    ASSERT_FALSE(::testing::Test::HasFailure());

    struct Side {
        const char* name;
        LimitedFilePeer& peer;
        const std::map<int, std::string>& afterFirst;
    };
    for (const Side& side : {Side{"host", host, hostAfterFirst}, Side{"controller", controller, controllerAfterFirst}}) {
        std::map<int, std::string> afterLast;
        testing::eventually([&] {
            afterLast = side.peer.descriptors();
            return afterLast.size() <= side.afterFirst.size() + kDescriptorSlack;
        });
        EXPECT_LE(afterLast.size(), side.afterFirst.size() + kDescriptorSlack)
            << side.name << " opened since the first copies and still holds:\n" << newDescriptors(side.afterFirst, afterLast);
    }
}

}  // namespace
}  // namespace corvessa
