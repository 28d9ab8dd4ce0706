// The default-microphone lease on real journal files in a temporary folder over a system the
// test plays, and the session controller's timing on a clock the test moves.
#include "host/media/ZVDefaultMicrophoneLease.h"
#include "host/media/ZVDefaultMicrophoneSessionController.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/PropertyList.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using Status = ZVDefaultMicrophoneStatus;

// The system's input devices and default input as the lease sees them.
struct FakeSystem {
    std::vector<std::string> inputs = {"desk", "vb-cable-output", "usb"};
    std::optional<std::string> defaultInput = std::string("desk");
    bool refuseSwitches = false;
    std::optional<std::string> refuseOnly;  // refuse switching to this device alone
    std::vector<std::string> switches;

    bool listed(const std::string& uid) const { return std::find(inputs.begin(), inputs.end(), uid) != inputs.end(); }

    ZVDefaultMicrophoneSystemOps ops() {
        ZVDefaultMicrophoneSystemOps ops;
        ops.findCableUID = [this]() -> std::optional<std::string> {
            if (listed("vb-cable-output")) return std::string("vb-cable-output");
            return std::nullopt;
        };
        ops.currentDefaultUID = [this] { return defaultInput; };
        ops.setDefaultUID = [this](const std::string& uid) {
            switches.push_back(uid);
            if (!listed(uid) || refuseSwitches || refuseOnly == uid) return false;
            defaultInput = uid;
            return true;
        };
        ops.endpointAvailable = [this](const std::string& uid) { return listed(uid); };
        ops.findFallbackUID = [this](const std::string& excluded) -> std::optional<std::string> {
            for (const auto& uid : inputs) {
                if (uid != excluded && uid.find("cable") == std::string::npos) return uid;
            }
            return std::nullopt;
        };
        return ops;
    }
};

class DefaultMicrophoneLease : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/corvessa-lease-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        root_ = folder;
        journal_ = root_ + "/support/corvessa/device/default-microphone-lease.plist";
    }
    void TearDown() override { fs::remove_all(root_); }

    std::unique_ptr<ZVDefaultMicrophoneLease> lease() {
        return std::make_unique<ZVDefaultMicrophoneLease>(system_.ops(), journal_);
    }
    void writeJournal(const std::vector<uint8_t>& bytes) {
        fs::create_directories(fs::path(journal_).parent_path());
        std::ofstream(journal_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    static std::vector<uint8_t> record(int64_t version, const std::string& target, const std::string& original) {
        return ZVDefaultMicrophoneLeaseRecord{version, target, original}.encode();
    }
    mode_t mode(const std::string& path) const {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_mode & 0777;
    }

    std::string root_;
    std::string journal_;
    FakeSystem system_;
};

TEST_F(DefaultMicrophoneLease, ActivationJournalsFirstThenSwitches) {
    auto held = lease();
    EXPECT_EQ(held->activate(), Status::active);
    EXPECT_EQ(system_.defaultInput, "vb-cable-output");
    ASSERT_TRUE(fs::exists(journal_));
    EXPECT_EQ(mode(journal_), 0600u);
    EXPECT_EQ(mode(fs::path(journal_).parent_path()), 0700u);
    EXPECT_EQ(mode(root_ + "/support"), 0700u);
    std::ifstream in(journal_, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
    EXPECT_EQ(ZVDefaultMicrophoneLeaseRecord::decode(bytes),
              (ZVDefaultMicrophoneLeaseRecord{1, "vb-cable-output", "desk"}));
    EXPECT_TRUE(held->isDefaultStillTarget());
    EXPECT_TRUE(held->hasOutstandingLease());
    // Held and still the default: nothing more to do.
    EXPECT_EQ(held->activate(), Status::active);
    EXPECT_EQ(system_.switches.size(), 1u);

    EXPECT_EQ(held->restore(), Status::restored);
    EXPECT_EQ(system_.defaultInput, "desk");
    EXPECT_FALSE(fs::exists(journal_));
    EXPECT_FALSE(held->hasOutstandingLease());
    EXPECT_EQ(held->restore(), Status::none);
}

TEST_F(DefaultMicrophoneLease, ActivationThatCannotHappen) {
    struct Case {
        const char* what;
        std::function<void(FakeSystem&, std::string&)> arrange;
        Status status;
        std::optional<std::string> defaultAfter;
        bool outstanding;
    };
    const Case cases[] = {
        {"no cable input", [](FakeSystem& s, std::string&) { s.inputs = {"desk"}; }, Status::unavailable, "desk", false},
        {"no default input", [](FakeSystem& s, std::string&) { s.defaultInput.reset(); }, Status::unavailable,
         std::nullopt, false},
        // Without a journal the system setting is never touched.
        {"the journal cannot be written",
         [](FakeSystem&, std::string& journal) {
             fs::create_directories(fs::path(journal).parent_path().parent_path());
             std::ofstream(fs::path(journal).parent_path().string()) << "a file where the folder goes";
         },
         Status::failed, "desk", false},
        {"the switch is refused: rolled back", [](FakeSystem& s, std::string&) { s.refuseOnly = "vb-cable-output"; },
         Status::failed, "desk", false},
        {"neither switch nor rollback take: the lease stays",
         [](FakeSystem& s, std::string&) { s.refuseSwitches = true; }, Status::failed, "desk", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ + "/support");
        system_ = FakeSystem{};
        c.arrange(system_, journal_);
        auto held = lease();
        EXPECT_EQ(held->activate(), c.status);
        EXPECT_EQ(system_.defaultInput, c.defaultAfter);
        EXPECT_EQ(held->hasOutstandingLease(), c.outstanding);
        EXPECT_EQ(fs::exists(journal_), c.outstanding);
        if (std::string(c.what) == "the journal cannot be written") {
            EXPECT_TRUE(system_.switches.empty());
        }
    }
}

TEST_F(DefaultMicrophoneLease, RestoringWhateverTheUserDidMeanwhile) {
    struct Case {
        const char* what;
        std::function<void(FakeSystem&)> meanwhile;
        Status status;
        std::optional<std::string> defaultAfter;
        bool journalStays;
    };
    const Case cases[] = {
        {"the user chose another input: it stays", [](FakeSystem& s) { s.defaultInput = "usb"; },
         Status::userOverridden, "usb", false},
        {"the original was unplugged: the first other input", [](FakeSystem& s) { s.inputs = {"vb-cable-output", "usb"}; },
         Status::userOverridden, "usb", false},
        {"nothing to fall back to", [](FakeSystem& s) { s.inputs = {"vb-cable-output"}; }, Status::failed,
         "vb-cable-output", true},
        {"the system refuses", [](FakeSystem& s) { s.refuseSwitches = true; }, Status::failed, "vb-cable-output", true},
        {"no default can be read", [](FakeSystem& s) { s.defaultInput.reset(); }, Status::failed, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ + "/support");
        system_ = FakeSystem{};
        auto held = lease();
        ASSERT_EQ(held->activate(), Status::active);
        c.meanwhile(system_);
        EXPECT_EQ(held->restore(), c.status);
        EXPECT_EQ(system_.defaultInput, c.defaultAfter);
        EXPECT_EQ(fs::exists(journal_), c.journalStays);
        EXPECT_EQ(held->hasOutstandingLease(), c.journalStays);
    }
}

TEST_F(DefaultMicrophoneLease, StartUpRecoversWhatAKilledHostLeft) {
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>()> journal;
        std::function<void(FakeSystem&)> meanwhile;
        Status status;
        std::optional<std::string> defaultAfter;
        bool journalStays;
    };
    std::vector<uint8_t> large = record(1, "vb-cable-output", "desk");
    large.resize(9000, 0);
    auto withoutOriginal = [] {
        auto plist = platform::PropertyList::dictionary();
        plist.set("version", platform::PropertyList::integer(1));
        plist.set("targetUID", platform::PropertyList::string("vb-cable-output"));
        return plist.encodeBinary();
    };
    const Case cases[] = {
        {"the cable is still the default", [] { return record(1, "vb-cable-output", "desk"); },
         [](FakeSystem& s) { s.defaultInput = "vb-cable-output"; }, Status::restored, "desk", false},
        {"the user changed it meanwhile", [] { return record(1, "vb-cable-output", "desk"); },
         [](FakeSystem& s) { s.defaultInput = "usb"; }, Status::userOverridden, "usb", false},
        {"the original is unplugged", [] { return record(1, "vb-cable-output", "gone"); },
         [](FakeSystem& s) { s.defaultInput = "vb-cable-output"; }, Status::userOverridden, "desk", false},
        {"9000 bytes", [&] { return large; }, [](FakeSystem& s) { s.defaultInput = "vb-cable-output"; },
         Status::failed, "vb-cable-output", true},
        {"version 2", [] { return record(2, "vb-cable-output", "desk"); },
         [](FakeSystem& s) { s.defaultInput = "vb-cable-output"; }, Status::failed, "vb-cable-output", true},
        {"a line feed in the target", [] { return record(1, "vb-cable\noutput", "desk"); },
         [](FakeSystem& s) { s.defaultInput = "vb-cable-output"; }, Status::failed, "vb-cable-output", true},
        {"a missing key", withoutOriginal, [](FakeSystem& s) { s.defaultInput = "vb-cable-output"; }, Status::failed,
         "vb-cable-output", true},
        {"not a property list", [] { return std::vector<uint8_t>{'n', 'o', 'p', 'e'}; },
         [](FakeSystem& s) { s.defaultInput = "vb-cable-output"; }, Status::failed, "vb-cable-output", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ + "/support");
        system_ = FakeSystem{};
        writeJournal(c.journal());
        c.meanwhile(system_);
        auto fresh = lease();
        EXPECT_EQ(fresh->recover(), c.status);
        EXPECT_EQ(system_.defaultInput, c.defaultAfter);
        EXPECT_EQ(fs::exists(journal_), c.journalStays);
        EXPECT_EQ(fresh->hasOutstandingLease(), c.journalStays);
    }
    fs::remove_all(root_ + "/support");
    EXPECT_EQ(lease()->recover(), Status::none);
    // Without any folder to keep it in, nothing is switched.
    ZVDefaultMicrophoneLease nowhere(system_.ops(), "");
    EXPECT_EQ(nowhere.activate(), Status::failed);
    EXPECT_EQ(nowhere.recover(), Status::none);
}

TEST(DefaultMicrophoneRecord, Validity) {
    const std::string limit(1024, 'u');
    struct Case {
        ZVDefaultMicrophoneLeaseRecord record;
        bool valid;
    };
    const Case cases[] = {
        {{1, "a", "b"}, true},
        {{1, limit, limit}, true},
        {{1, limit + "u", "b"}, false},
        {{2, "a", "b"}, false},
        {{1, "", "b"}, false},
        {{1, "a", ""}, false},
        {{1, "a\tb", "b"}, false},
        {{1, "a\xc2\x85", "b"}, false},  // U+0085, a C1 control
        {{1, "\xe2\x82\xac", "b"}, true},
        {{1, "a\xff", "b"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.record.isValid(), c.valid) << c.record.targetUID;
}

// A lease the test scripts: each call answers with the next status given.
struct ScriptedLease : ZVDefaultMicrophoneLeasing {
    std::vector<Status> activations;
    std::vector<Status> restores;
    int activateCalls = 0;
    int restoreCalls = 0;
    bool stillTarget = true;
    bool outstanding = false;
    Status activate() override {
        ++activateCalls;
        return activations.empty() ? Status::active : take(activations);
    }
    Status restore() override {
        ++restoreCalls;
        return restores.empty() ? Status::restored : take(restores);
    }
    bool isDefaultStillTarget() override { return stillTarget; }
    bool hasOutstandingLease() override { return outstanding; }
    static Status take(std::vector<Status>& list) {
        Status next = list.front();
        if (list.size() > 1) list.erase(list.begin());
        return next;
    }
};

TEST(DefaultMicrophoneSession, SwitchesOnBlocksAndGivesBackWhenTheyStop) {
    auto lease = std::make_shared<ScriptedLease>();
    ZVDefaultMicrophoneSessionController controller(lease);
    EXPECT_EQ(controller.noteMicrophoneActivity(1000, false), Status::none);  // not wanted
    EXPECT_EQ(controller.noteMicrophoneActivity(1000, true), Status::active);
    EXPECT_EQ(controller.noteMicrophoneActivity(1010, true), Status::none);  // already active
    EXPECT_EQ(lease->activateCalls, 1);
    // Ticks while blocks keep coming do nothing; two seconds of silence give the default back.
    EXPECT_EQ(controller.update(2500, true, true), Status::none);
    EXPECT_EQ(controller.update(3009, true, true), Status::none);
    EXPECT_EQ(controller.update(3010, true, true), Status::restored);
    EXPECT_EQ(controller.lifecycle(), ZVDefaultMicrophoneLifecycle{});
    // A later block switches again at once: no retry gate after a good release.
    EXPECT_EQ(controller.noteMicrophoneActivity(3020, true), Status::active);

    struct Case {
        const char* what;
        bool wanted;
        bool ours;
        bool ready;
    };
    const Case releases[] = {
        {"the guest no longer wants it", false, true, true},
        {"the user chose another default", true, false, true},
        {"the bridge is not ready", true, true, false},
    };
    for (const auto& c : releases) {
        SCOPED_TRACE(c.what);
        lease->stillTarget = true;
        controller.noteMicrophoneActivity(4000, true);
        lease->stillTarget = c.ours;
        EXPECT_EQ(controller.update(4100, c.wanted, c.ready), Status::restored);
        EXPECT_FALSE(controller.lifecycle().active);
    }
}

TEST(DefaultMicrophoneSession, AFailedSwitchWaitsTwoSecondsAndTheUsersChoiceWins) {
    auto lease = std::make_shared<ScriptedLease>();
    lease->activations = {Status::unavailable, Status::active};
    ZVDefaultMicrophoneSessionController controller(lease);
    EXPECT_EQ(controller.noteMicrophoneActivity(1000, true), Status::unavailable);
    EXPECT_EQ(controller.noteMicrophoneActivity(2999, true), Status::none);
    EXPECT_EQ(lease->activateCalls, 1);
    EXPECT_EQ(controller.noteMicrophoneActivity(3000, true), Status::active);

    // The user switches the default input away while blocks keep coming.
    lease->restores = {Status::userOverridden};
    lease->stillTarget = false;
    EXPECT_EQ(controller.update(3250, true, true), Status::userOverridden);
    EXPECT_TRUE(controller.lifecycle().manualOverrideBlocked);
    EXPECT_EQ(controller.noteMicrophoneActivity(9000, true), Status::none);
    EXPECT_EQ(lease->activateCalls, 2);
    // Until the guest leaves.
    controller.clearIfIdle();
    EXPECT_EQ(controller.noteMicrophoneActivity(9010, true), Status::active);

    // A failure that leaves the lease outstanding is held as active, to be given back later.
    auto stuck = std::make_shared<ScriptedLease>();
    stuck->activations = {Status::failed};
    stuck->outstanding = true;
    ZVDefaultMicrophoneSessionController held(stuck);
    EXPECT_EQ(held.noteMicrophoneActivity(100, true), Status::failed);
    EXPECT_TRUE(held.lifecycle().active);
    EXPECT_FALSE(held.lifecycle().retryBlocked);
    held.clearIfIdle();  // held: not cleared
    EXPECT_TRUE(held.lifecycle().active);
}

TEST(DefaultMicrophoneSession, ARefusedReleaseIsRetriedWithBackOffAndReportedOnce) {
    auto lease = std::make_shared<ScriptedLease>();
    lease->restores = {Status::failed};
    ZVDefaultMicrophoneSessionController controller(lease);
    ASSERT_EQ(controller.noteMicrophoneActivity(0, true), Status::active);
    // The 250 ms tick for three minutes without a block.
    std::vector<uint64_t> attempts;
    int reported = 0;
    for (uint64_t now = 2000; now <= 2000 + 180000; now += 250) {
        int before = lease->restoreCalls;
        Status status = controller.update(now, true, true);
        if (lease->restoreCalls != before) attempts.push_back(now - 2000);
        reported += status == Status::none ? 0 : 1;
    }
    EXPECT_EQ(attempts, (std::vector<uint64_t>{0, 1000, 3000, 7000, 15000, 31000, 63000, 123000}));
    EXPECT_EQ(reported, 1);
    EXPECT_TRUE(controller.lifecycle().active);

    // Once the system takes it back, the outcome is reported and the back-off starts over.
    lease->restores = {Status::restored};
    EXPECT_EQ(controller.update(2000 + 183000, true, true), Status::restored);
    EXPECT_FALSE(controller.lifecycle().active);
    lease->restores = {Status::failed};
    controller.noteMicrophoneActivity(200000, true);
    EXPECT_EQ(controller.update(202000, true, true), Status::failed);
    EXPECT_EQ(controller.update(203000, true, true), Status::none);
    EXPECT_EQ(lease->restoreCalls, 11);

    // A lease found unreadable at start was reported there: its retries say nothing more.
    auto unreadable = std::make_shared<ScriptedLease>();
    unreadable->restores = {Status::failed};
    ZVDefaultMicrophoneSessionController started(unreadable);
    started.adoptOutstandingLease(true);
    EXPECT_TRUE(started.lifecycle().active);
    EXPECT_EQ(started.update(250, false, false), Status::none);
    EXPECT_EQ(unreadable->restoreCalls, 1);
}

}  // namespace
}  // namespace corvessa
