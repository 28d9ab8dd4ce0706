// File promises of remote items on real folders: the fetch is asked for only when a target names
// its place, the staged item moves there without ever overwriting (also from tmpfs to disk), and
// every request gets exactly one answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "files/clipboard/ZVMacRemoteFilePromiseDelegate.h"
#include "files/transfer/TransferTestSupport.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using Error = std::optional<ZVFilePromiseError>;

// A bridge stand-in: records each fetch and lets the test answer it.
class FakeFetcher final : public ZVMacRemoteFileFetching {
public:
    bool accepts = true;
    std::mutex lock;
    std::vector<std::pair<std::vector<std::string>, std::string>> requests;
    Completion pending;
    std::promise<void> asked;

    bool fetchRemoteItems(const std::vector<std::string>& paths, const std::string& destination,
                          Completion completion) override {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back({paths, destination});
        if (!accepts) return false;
        pending = std::move(completion);
        asked.set_value();
        return true;
    }
};

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FilePromise : public ::testing::Test {
public:
    FilePromise() {
        std::string tag = std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        disk = fs::path("/tmp") / ("promise-disk-" + tag);
        memory = fs::exists("/dev/shm") ? fs::path("/dev/shm") / ("promise-tmpfs-" + tag) : disk / "staging-base";
        fs::remove_all(disk);
        fs::remove_all(memory);
        fs::create_directories(disk);
    }
    ~FilePromise() override {
        fs::remove_all(disk);
        fs::remove_all(memory);
    }
    std::shared_ptr<ZVMacRemoteFilePromiseDelegate> make(const std::string& name = "report.txt") {
        auto delegate = ZVMacRemoteFilePromiseDelegate::make("/remote/" + name, name, fetcher,
                                                             memory / "CorvessaFilePromises" / "one");
        if (delegate) delegate->onFinish = [this](ZVMacRemoteFilePromiseDelegate&) { ++finishes; };
        return delegate;
    }
    // Asks for the promise and collects every answer it gets.
    void request(const std::shared_ptr<ZVMacRemoteFilePromiseDelegate>& delegate, const fs::path& destination) {
        auto answered = std::make_shared<std::promise<void>>();
        answerDone = answered->get_future();
        delegate->writePromise(destination, [this, answered](const Error& error) {
            {
                std::lock_guard<std::mutex> guard(answersLock);
                answers.push_back(error);
            }
            answered->set_value();
        });
    }
    void waitForAnswer() { answerDone.wait(); }
    void waitForFetch() { fetcher->asked.get_future().wait(); }

    fs::path disk, memory;
    std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
    std::mutex answersLock;
    std::vector<Error> answers;
    std::future<void> answerDone;
    std::atomic<int> finishes{0};
};

TEST_F(FilePromise, EachWayOfEndingGivesItsOneAnswer) {
    enum class Fetch { refused, failed, twoItems, otherName, missingItem, delivered };
    struct Case {
        const char* what;
        Fetch fetch;
        Error expected;
    };
    const std::vector<Case> cases = {
        {"the host does not take the request", Fetch::refused, ZVFilePromiseError{0, kPromiseNotAcceptedText}},
        {"the fetch fails", Fetch::failed, ZVFilePromiseError{0, "The remote item was rejected."}},
        {"two items arrive", Fetch::twoItems, ZVFilePromiseError{0, kPromiseItemCountText}},
        {"an item of another name", Fetch::otherName, ZVFilePromiseError{0, kPromiseNotMaterializedText}},
        {"a named item that is not there", Fetch::missingItem, ZVFilePromiseError{0, kPromiseNotMaterializedText}},
        {"the item arrives (staged on tmpfs, placed on disk)", Fetch::delivered, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fetcher = std::make_shared<FakeFetcher>();
        fetcher->accepts = c.fetch != Fetch::refused;
        answers.clear();
        finishes = 0;
        fs::remove_all(disk / "target");
        auto delegate = make();
        const fs::path destination = disk / "target" / "report.txt";
        request(delegate, destination);
        if (c.fetch != Fetch::refused) {
            waitForFetch();
            ASSERT_EQ(fetcher->requests.size(), 1u);
            EXPECT_EQ(fetcher->requests[0].first, std::vector<std::string>{"/remote/report.txt"});
            const fs::path staging = fetcher->requests[0].second;
            EXPECT_EQ(staging, delegate->stagingDirectory());
            writeText(staging / "report.txt", "remote text");
            switch (c.fetch) {
                case Fetch::failed:
                    fetcher->pending(ZVFileTransferError{"The remote item was rejected.", 6});
                    break;
                case Fetch::twoItems:
                    writeText(staging / "second", "x");
                    fetcher->pending(std::vector<std::string>{staging / "report.txt", staging / "second"});
                    break;
                case Fetch::otherName:
                    writeText(staging / "other.txt", "x");
                    fetcher->pending(std::vector<std::string>{staging / "other.txt"});
                    break;
                case Fetch::missingItem:
                    fs::remove(staging / "report.txt");
                    fetcher->pending(std::vector<std::string>{staging / "report.txt"});
                    break;
                default: fetcher->pending(std::vector<std::string>{staging / "report.txt"}); break;
            }
        }
        waitForAnswer();
        EXPECT_EQ(answers, std::vector<Error>{c.expected});
        // onFinish follows the answer on the same thread.
        for (int i = 0; i < 1000 && finishes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(finishes.load(), 1);
        EXPECT_FALSE(fs::exists(delegate->stagingDirectory()));
        EXPECT_EQ(fs::exists(destination), !c.expected.has_value());
        if (!c.expected) {
            EXPECT_EQ(readText(destination), "remote text");
        }
        // A later request of the same promise: cancelled, nothing fetched.
        size_t fetches = fetcher->requests.size();
        request(delegate, destination);
        waitForAnswer();
        EXPECT_EQ(answers.back(), (ZVFilePromiseError{0, kPromiseCancelledText}));
        EXPECT_EQ(fetcher->requests.size(), fetches);
        EXPECT_EQ(finishes.load(), 1);
    }
}

TEST_F(FilePromise, ADestinationThatExistsIsNeverOverwritten) {
    struct Case {
        const char* what;
        bool before;  // there before the request, else appearing during the fetch
    };
    for (const auto& c : std::vector<Case>{{"there before", true}, {"appearing mid-fetch", false}}) {
        SCOPED_TRACE(c.what);
        fetcher = std::make_shared<FakeFetcher>();
        answers.clear();
        const fs::path destination = disk / "existing" / "report.txt";
        fs::remove_all(destination.parent_path());
        if (c.before) writeText(destination, "mine");
        auto delegate = make();
        request(delegate, destination);
        if (!c.before) {
            waitForFetch();
            const fs::path staging = fetcher->requests[0].second;
            writeText(staging / "report.txt", "remote text");
            writeText(destination, "mine");
            fetcher->pending(std::vector<std::string>{staging / "report.txt"});
        }
        waitForAnswer();
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_TRUE(answers[0]);
        EXPECT_EQ(answers[0]->errorNumber, EEXIST);
        EXPECT_EQ(fetcher->requests.size(), c.before ? 0u : 1u);
        EXPECT_EQ(readText(destination), "mine");
        EXPECT_FALSE(fs::exists(delegate->stagingDirectory()));
    }
}

// A drag that ended with nothing taken: an unasked promise finishes, one being fetched does not.
TEST_F(FilePromise, AnUnusedPromiseFinishesWhenItsDragEnds) {
    auto unused = make();
    EXPECT_TRUE(unused->finishIfUnused());
    EXPECT_FALSE(unused->finishIfUnused());
    EXPECT_EQ(finishes.load(), 1);
    request(unused, disk / "late" / "report.txt");
    waitForAnswer();
    EXPECT_EQ(answers.back(), (ZVFilePromiseError{0, kPromiseCancelledText}));
    EXPECT_TRUE(fetcher->requests.empty());

    auto fetching = make();
    request(fetching, disk / "fetching" / "report.txt");
    waitForFetch();
    EXPECT_FALSE(fetching->finishIfUnused());
    EXPECT_EQ(finishes.load(), 1);
}

TEST_F(FilePromise, ANameThatIsNotOneSafeComponentOffersNoPromise) {
    const std::vector<std::string> unsafe = {"", ".", "..", "a/b", "tab\there", std::string(256, 'n'),
                                             std::string("nul\0x", 5)};
    for (const auto& name : unsafe) EXPECT_EQ(make(name), nullptr) << name;
    EXPECT_NE(make(std::string(255, 'n')), nullptr);
    EXPECT_NE(make("résumé .txt"), nullptr);
}

TEST_F(FilePromise, TheReceiverAsksForTheNameInItsFolder) {
    auto delegate = make();
    auto answered = std::make_shared<std::promise<Error>>();
    receivePromisedFile(delegate, disk / "pane", [answered](const Error& error) { answered->set_value(error); });
    waitForFetch();
    const fs::path staging = fetcher->requests[0].second;
    writeText(staging / "report.txt", "remote text");
    fetcher->pending(std::vector<std::string>{staging / "report.txt"});
    EXPECT_EQ(answered->get_future().get(), std::nullopt);
    EXPECT_EQ(readText(disk / "pane" / "report.txt"), "remote text");
}

// The whole way through two bridges on loopback: the host's file is fetched into staging on
// tmpfs and moved onto disk where the receiver asked.
TEST_F(FilePromise, TheControllersBridgeFetchesThePromisedItem) {
    testing::TransferPair transfer;
    const fs::path remote = fs::path(transfer.home(ZVMacFileRole::host)) / "Shared" / "report.txt";
    writeText(remote, "host text");
    auto delegate = ZVMacRemoteFilePromiseDelegate::make(
        remote, "report.txt", makeBridgeRemoteFileFetcher(transfer.controller().bridge()),
        memory / "CorvessaFilePromises" / "bridge");
    ASSERT_TRUE(delegate);
    auto answered = std::make_shared<std::promise<Error>>();
    receivePromisedFile(delegate, disk / "pane", [answered](const Error& error) { answered->set_value(error); });
    auto result = answered->get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), std::nullopt);
    EXPECT_EQ(readText(disk / "pane" / "report.txt"), "host text");
    EXPECT_EQ(readText(remote), "host text");
    EXPECT_FALSE(fs::exists(delegate->stagingDirectory()));
}

}  // namespace
}  // namespace corvessa
