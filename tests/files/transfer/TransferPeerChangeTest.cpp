// The host's change of peer on its file bridge ("ZV_PEER" names the peer every time): running
// file work of the old peer is parked, the fetches waiting for it end with their reasons, and
// the new identity is adopted behind the work still running.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TransferTestSupport.h"
#include "support/Eventually.h"

namespace corvessa {
namespace {

using testing::eventually;
using namespace corvessa::testing;
using namespace std::chrono_literals;

TEST(TransferPeerChange, EachPeerLineParksTheOldPeersWorkAndAdoptsTheNewIdentity) {
    TemporaryFolder folder;
    auto side = BridgeUnderTest::make(ZVMacFileRole::host, folder / "home", "controller-1");
    std::filesystem::create_directories(folder / "home/Downloads");
    std::mutex lock;
    std::vector<std::string> failures;
    auto remember = [&](const ZVFetchResult& result) {
        std::lock_guard<std::mutex> guard(lock);
        failures.push_back(std::get<ZVFileTransferError>(result).message);
    };
    auto failed = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return failures;
    };

    struct Case {
        const char* identity;
        bool accepted;
        bool newIdentity;
    };
    for (const Case& c : {Case{"controller-1", true, false}, Case{"controller-2", true, true},
                          Case{"", false, false}, Case{"bad\nidentity", false, false}}) {
        SCOPED_TRACE(c.identity);
        {
            std::lock_guard<std::mutex> guard(lock);
            failures.clear();
        }
        ASSERT_TRUE(side.bridge->requestRemoteItem({"/etc"}, folder / "home/Downloads", false, remember));
        side.bridge->fetchCompletions.insert("waiting", remember);
        {
            std::lock_guard<std::recursive_mutex> guard(side.bridge->manifestLock());
            ASSERT_TRUE(side.bridge->registerSession(side.bridge->makeSession(requestID(7), true)));
        }
        std::string before = side.bridge->peerIdentity();
        std::string epoch = side.bridge->sessionEpoch();
        EXPECT_EQ(side.bridge->setDesiredPeer(c.identity), c.accepted);
        if (!c.accepted) {
            std::this_thread::sleep_for(50ms);
            EXPECT_TRUE(failed().empty());
            EXPECT_EQ(side.bridge->peerIdentity(), before);
            EXPECT_EQ(side.bridge->sessionEpoch(), epoch);
            // Leave nothing behind for the next case.
            side.bridge->pendingFetches.takeAll();
            side.bridge->fetchCompletions.takeAll();
            side.bridge->transfers.removeAll();
            continue;
        }
        // The old peer's work is failed first and the identity adopted after it, on the bridge's
        // own queue: both are waited for, so that the next case starts from the adopted one.
        ASSERT_TRUE(eventually([&] {
            return failed().size() == 2 && side.bridge->peerIdentity() == c.identity &&
                   side.bridge->sessionEpoch() != epoch;
        }));
        std::vector<std::string> reasons = failed();
        std::sort(reasons.begin(), reasons.end());
        EXPECT_EQ(reasons, (std::vector<std::string>{"The connection closed before the remote item transfer began.",
                                                     "The remote peer changed before the item arrived."}));
        EXPECT_EQ(side.bridge->transfers.size(), 0u);
        EXPECT_EQ(side.bridge->peerIdentity(), c.identity);
        EXPECT_EQ(side.bridge->peerIdentity() != before, c.newIdentity);
        EXPECT_FALSE(side.bridge->capabilitiesAdvertised());
        // Parking the old peer's transfers always starts a new epoch, whatever the identity.
        EXPECT_NE(side.bridge->sessionEpoch(), epoch);
    }
}

}  // namespace
}  // namespace corvessa
