// Browsing across the real link: a host-role side serves from a real folder through its
// dispatcher and scheduler, a controller-role side asks, both over reliable data channels on
// sealed loopback transports. Answers are compared byte for byte with messages built here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "FileServiceTestSupport.h"
#include "TransferTestSupport.h"
#include "common/EventLine.h"
#include "common/Hex.h"
#include "common/LittleEndian.h"
#include "support/FileSessionPair.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;

constexpr uint16_t kListRequest = 3, kListPage = 4, kListEnd = 5, kFetchRequest = 6, kMkdirRequest = 7,
                   kListError = 8, kReject = 12, kDragExportCancel = 33, kRootsRequest = 34, kRootsPage = 35,
                   kRootsEnd = 36, kListCancel = 37, kOperationRequest = 40, kOperationResult = 42,
                   kDragPathsRequest = 53, kDragSelectionRequest = 54;

uint64_t windowsTime(const struct timespec& time) {
    int64_t units = int64_t(time.tv_sec) * 10'000'000 + time.tv_nsec / 100 + 116'444'736'000'000'000;
    return units > 0 ? uint64_t(units) : 0;
}

std::vector<ZVBytes> wiresOf(const std::vector<ZVFileMessage>& messages) {
    std::vector<ZVBytes> wires;
    for (const auto& message : messages) wires.push_back(*message.encode());
    return wires;
}

// Event lines written while the object lives.
class EventCapture {
public:
    EventCapture() {
        setStandardOutputSinkForTesting([this](std::string_view text) {
            std::lock_guard<std::mutex> guard(mutex_);
            text_.append(text);
        });
    }
    ~EventCapture() { setStandardOutputSinkForTesting(nullptr); }
    std::string text() {
        std::lock_guard<std::mutex> guard(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// The listing pages and ends a controller's bridge hands its owner, in order. Attached to a
// bridge, it must outlive the pair whose threads hand them over.
class ListingsTold {
public:
    struct Told {
        ZVBytes id;
        ZVMacFilePage page;
        bool end = false;
    };
    void attach(ZVMacFileBridge& bridge) {
        bridge.onListPage = [this](const ZVBytes& id, ZVMacFilePage page) {
            std::lock_guard<std::mutex> guard(mutex_);
            told_.push_back({id, std::move(page), false});
        };
        bridge.onListEnd = [this](const ZVBytes& id) {
            std::lock_guard<std::mutex> guard(mutex_);
            told_.push_back({id, {}, true});
            changed_.notify_all();
        };
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        told_.clear();
    }
    // Everything told, once an end was; nothing when none came within the pair's patience.
    std::optional<std::vector<Told>> untilEnd() {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!changed_.wait_for(guard, FileSessionSide::patience, [&] { return !told_.empty() && told_.back().end; }))
            return std::nullopt;
        return told_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Told> told_;
};

// Checks one answer told: pages of these sizes in order, each of `id`, numbered from 0, with
// `error`, the last without more, then the end. Gives the entries' names in order.
std::vector<std::string> namesOfAnswer(const std::vector<ListingsTold::Told>& told, const ZVBytes& id,
                                       const std::vector<size_t>& pageSizes, int32_t error) {
    std::vector<std::string> names;
    EXPECT_EQ(told.size(), pageSizes.size() + 1);
    if (told.size() != pageSizes.size() + 1) return names;
    for (size_t i = 0; i < pageSizes.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        const auto& page = told[i].page;
        EXPECT_EQ(told[i].id, id);
        EXPECT_FALSE(told[i].end);
        EXPECT_EQ(page.pageIndex, int64_t(i));
        EXPECT_EQ(page.entries.size(), pageSizes[i]);
        EXPECT_EQ(page.hasMore, i + 1 < pageSizes.size());
        EXPECT_EQ(page.error, error);
        for (const auto& entry : page.entries) names.push_back(entry.name);
    }
    EXPECT_EQ(told.back().id, id);
    EXPECT_TRUE(told.back().end);
    return names;
}

class FileSession : public ::testing::Test {
protected:
    // The side that asks waits for the end of each answer.
    std::vector<ZVBytes> ask(uint16_t type, const ZVBytes& id, const ZVBytes& payload, uint16_t lastType) {
        EXPECT_TRUE(pair().controller().send(fileMessageBytes(type, id, payload)));
        EXPECT_TRUE(pair().controller().waitFor(id, ZVFileMessageType(lastType)));
        return wiresOf(pair().controller().receivedFor(id));
    }
    FileSessionPair& pair() {
        if (!pair_) {
            FileSessionPair::Options options;
            options.hostFilesystem =
                hostFilesystem_ ? hostFilesystem_
                                : std::make_shared<ZVMacFileSystem>(folder_ / "home", "/", folder_ / "volumes");
            options.controllerFilesystem = std::make_shared<ZVMacFileSystem>(folder_ / "home", "/", folder_ / "volumes");
            options.hostSettings.timeoutMilliseconds = hostTimeoutMilliseconds_;
            pair_ = std::make_unique<FileSessionPair>(options);
            pair_->controller().setServing(false);
        }
        return *pair_;
    }

    TemporaryFolder folder_;
    std::shared_ptr<const ZVMacFileSystemAccess> hostFilesystem_;
    // A listing's work times out when its file-system work makes no progress for two seconds,
    // which a loaded machine can reach on its own. Only the tests of that timeout keep the
    // programs' setting; the others judge what is served.
    int64_t hostTimeoutMilliseconds_ = 60'000;
    std::unique_ptr<FileSessionPair> pair_;
};

TEST_F(FileSession, RootsAndALargeFolderArriveByteForByte) {
    fs::create_directories(folder_ / "home/Desktop");
    fs::create_directories(folder_ / "home/Movies");
    fs::create_directories(folder_ / "volumes/USB");
    std::string big = folder_ / "home/big";
    fs::create_directory(big);
    // Long names make the pages large, so the answer goes out in more than one early batch.
    std::string tail(190, 'x');
    for (int i = 0; i < 3000; ++i) writeFile(big + "/file-" + std::to_string(10000 + i) + tail, std::string(i % 7, 'z'));
    for (int i = 0; i < 40; ++i) fs::create_directory(big + "/dir-" + std::to_string(100 + i));
    fs::create_directory_symlink(big + "/dir-100", big + "/link-to-dir");
    fs::create_symlink(big + "/file-10000" + tail, big + "/link-to-file");
    fs::create_symlink(big + "/nothing", big + "/dangling");
    writeFile(big + "/.hidden", "never listed");
    fs::create_directory(big + "/.hidden-folder");

    // The roots: free space moves while the test runs, so it is taken from the answer and only
    // checked for sense; everything else is exact.
    ZVBytes rootsID = requestID(1);
    auto roots = ask(kRootsRequest, rootsID, {}, kRootsEnd);
    ASSERT_EQ(roots.size(), 2u);
    struct Root {
        std::string name, path;
        uint32_t driveType;
    } expectedRoots[] = {
        {"Home", folder_ / "home", 3},       {"Desktop", folder_ / "home/Desktop", 3},
        {"Videos", folder_ / "home/Movies", 3}, {"Filesystem /", "/", 3},
        {"USB", folder_ / "volumes/USB", 2},
    };
    Wire rootsPayload;
    rootsPayload.u16(5).u16(2);
    size_t offset = 36 + 4;
    for (const auto& root : expectedRoots) {
        struct statvfs volume {};
        ASSERT_EQ(::statvfs(root.path.c_str(), &volume), 0);
        ASSERT_LE(offset + 24, roots[0].size());
        uint64_t total = uint64_t(volume.f_blocks) * volume.f_frsize;
        uint64_t free = loadLE64(roots[0].data() + offset + 16);
        EXPECT_LE(free, total) << root.name;
        rootsPayload.u32(root.driveType).u32(1).u64(total).u64(free);
        rootsPayload.u16(uint16_t(root.path.size())).u16(uint16_t(root.name.size())).text(root.path).text(root.name);
        offset += 28 + root.path.size() + root.name.size();
    }
    EXPECT_EQ(roots[0], fileMessageBytes(kRootsPage, rootsID, rootsPayload));
    EXPECT_EQ(roots[1], fileMessageBytes(kRootsEnd, rootsID, reasonPayload(0)));

    // The folder, asked for in pages of 4096: served in pages of 1024, folders first.
    struct Entry {
        std::string name;
        bool folder;
    };
    std::vector<Entry> entries;
    for (int i = 0; i < 40; ++i) entries.push_back({"dir-" + std::to_string(100 + i), true});
    entries.push_back({"link-to-dir", true});
    entries.push_back({"dangling", false});
    for (int i = 0; i < 3000; ++i) entries.push_back({"file-" + std::to_string(10000 + i) + tail, false});
    entries.push_back({"link-to-file", false});

    std::vector<ZVBytes> expected;
    ZVBytes listID = requestID(2);
    size_t pages = (entries.size() + 1023) / 1024;
    for (size_t page = 0; page < pages; ++page) {
        size_t first = page * 1024, last = std::min(entries.size(), first + 1024);
        Wire payload;
        payload.u16(uint16_t(big.size())).u16(uint16_t(last - first)).u32(uint32_t(page)).u32(page + 1 < pages ? 1 : 0);
        payload.u32(0).text(big);
        for (size_t i = first; i < last; ++i) {
            struct stat status {};
            ASSERT_EQ(::lstat((big + "/" + entries[i].name).c_str(), &status), 0);
            uint32_t attributes = (entries[i].folder ? 0x10 : 0x80) | (S_ISLNK(status.st_mode) ? 0x400 : 0);
            // A folder lists with size 0; a link with its own.
            uint64_t size = S_ISDIR(status.st_mode) ? 0 : uint64_t(status.st_size);
            payload.u32(attributes).u64(size).u64(windowsTime(status.st_mtim));
            payload.u16(uint16_t(entries[i].name.size())).u8(entries[i].folder ? 1 : 0).u8(0).text(entries[i].name);
        }
        expected.push_back(fileMessageBytes(kListPage, listID, payload));
    }
    expected.push_back(fileMessageBytes(kListEnd, listID, {}));
    auto listing = ask(kListRequest, listID, listRequestPayload(4096, big), kListEnd);
    ASSERT_EQ(listing.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(listing[i], expected[i]) << "message " << i;

    // A link to a folder shows as 0x410 with folder byte 1, a link to a file as 0x480 with 0.
    size_t linkToDir = 36 + 16 + big.size();
    for (int i = 0; i < 40; ++i) linkToDir += 24 + entries[size_t(i)].name.size();
    EXPECT_EQ(loadLE32(listing[0].data() + linkToDir), 0x410u);
    EXPECT_EQ(listing[0][linkToDir + 22], 1);

    // Early batches stay within 512 KiB; the closing listEnd is the scheduler's answer.
    auto batches = pair().host().batchBytes();
    ASSERT_GE(batches.size(), 3u);
    for (size_t bytes : batches) EXPECT_LE(bytes, 524'288u);
    EXPECT_EQ(batches.back(), 36u);

    // The same unchanged folder lists the same bytes again.
    ZVBytes againID = requestID(3);
    auto again = ask(kListRequest, againID, listRequestPayload(1024, big), kListEnd);
    ASSERT_EQ(again.size(), listing.size());
    for (size_t i = 0; i < again.size(); ++i) {
        ASSERT_GE(again[i].size(), 36u);
        ASSERT_GE(listing[i].size(), 36u);
        EXPECT_TRUE(std::equal(again[i].begin() + 36, again[i].end(), listing[i].begin() + 36, listing[i].end())) << i;
    }
}

// A long listing asked for while the host's queue to the controller is full: of a download's
// data, which never lets go of its room while the download runs, or of answers the controller
// takes only after the programs' time-out for a stalled listing has passed. The listing still
// arrives whole, page after page and its end, and never as a time-out: answers find room beside
// bulk data, and waiting for room is no stall of the listing's work.
TEST_F(FileSession, ALongListingArrivesWholeWhileTheChannelIsFull) {
    std::string big = folder_ / "home/big";
    fs::create_directories(big);
    // Long names make the answer go out in several early batches.
    const std::string tail(190, 'x');
    for (int i = 0; i < 3000; ++i) writeFile(big + "/file-" + std::to_string(10000 + i) + tail, "");
    const size_t pages = (3000 + 1023) / 1024;
    // The held answers must outlast a real time-out for stalled work. It is longer than the
    // programs' 2 s: on a loaded machine the host's file-system work on 3000 entries may itself
    // take that long, and that is no stall of the kind this is about.
    const int64_t heldTimeout = 5000;
    struct Case {
        const char* name;
        ZVReliablePriority held;  // what fills the host's queue
        bool released;            // whether the controller takes it after the time-out
        int64_t hostTimeout;
    } cases[] = {
        {"a download's data", ZVReliablePriority::bulk, false, hostTimeoutMilliseconds_},
        {"answers held past the time-out", ZVReliablePriority::control, true, heldTimeout},
    };
    uint8_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pair_.reset();
        hostTimeoutMilliseconds_ = c.hostTimeout;
        auto holding = std::make_shared<std::atomic<bool>>(true);
        pair().controller().setDeliveryFilter([holding](const ZVFileMessage& message) {
            return !(*holding && message.type == ZVFileMessageType::chunk);
        });
        // Filler the controller holds back: the host's queue stays full of it.
        const ZVBytes fillerID = requestID(seed++);
        const ZVBytes filler = fileMessageBytes(uint16_t(ZVFileMessageType::chunk), fillerID,
                                                ZVBytes(ZVFileMessage::maximumPayloadBytes, 7));
        size_t queued = 0;
        while (pair().host().bridge()->sendEncoded(filler, c.held)) ++queued;
        ASSERT_GT(queued, 0u);

        const ZVBytes id = requestID(seed++);
        ASSERT_TRUE(pair().controller().send(fileMessageBytes(kListRequest, id, listRequestPayload(1024, big))));
        if (c.released) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(hostTimeoutMilliseconds_ + hostTimeoutMilliseconds_ / 2));
            *holding = false;
        }
        ASSERT_TRUE(pair().controller().waitFor(id, ZVFileMessageType::listEnd));
        auto answer = pair().controller().receivedFor(id);
        ASSERT_EQ(answer.size(), pages + 1);
        for (size_t i = 0; i < pages; ++i) EXPECT_EQ(answer[i].type, ZVFileMessageType::listPage) << i;
        EXPECT_EQ(answer.back().type, ZVFileMessageType::listEnd);
    }
}

// The same along the whole path: the controller as the program runs it asks for a long listing
// while it downloads a large file from the host. Its work on the download's data holds until the
// listing ended, so the data fills the host's queue and stays there. Every page reaches the
// bridge's owner in order, once, none of them a time-out, then the end; then the download goes on
// and arrives byte for byte.
TEST_F(FileSession, AServingControllerListsWhileADownloadFillsTheChannel) {
    // What the bridge told its owner and the hold on the download; both outlive the pair.
    ListingsTold told;
    struct Hold {
        std::mutex mutex;
        std::condition_variable released;
        bool holding = false;
        void set(bool value) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                holding = value;
            }
            released.notify_all();
        }
    };
    auto hold = std::make_shared<Hold>();

    TransferPair transfer;
    // The listing's time-out is for file-system work that stalls, which on a loaded machine may
    // take seconds here; what this guards against shows as pages that never arrive.
    transfer.hostTimeoutMilliseconds = hostTimeoutMilliseconds_;
    // Let go before the pair goes, whatever happened: its work is waited for.
    struct Release {
        std::shared_ptr<Hold> hold;
        ~Release() { hold->set(false); }
    } release{hold};

    const std::string home = transfer.home(ZVMacFileRole::host);
    const std::string big = home + "/big";
    fs::create_directories(big);
    const std::string tail(190, 'x');
    for (int i = 0; i < 3000; ++i) writeFile(big + "/file-" + std::to_string(10000 + i) + tail, "");
    std::vector<std::string> expectedNames;
    for (const auto& entry : ZVMacFileSystem(home, "/", "/nonexistent").listFolder(big).entries)
        expectedNames.push_back(entry.name);
    ASSERT_EQ(expectedNames.size(), 3000u);

    // 64 MiB, a hole but for a mark in every MiB, so that data put in the wrong place shows.
    const std::string source = home + "/large.bin";
    constexpr uint64_t sourceBytes = uint64_t(64) << 20;
    {
        const int file = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(file, 0);
        bool written = ::ftruncate(file, off_t(sourceBytes)) == 0;
        for (uint64_t at = 0; written && at < sourceBytes; at += uint64_t(1) << 20) {
            const std::string mark = "mark " + std::to_string(at);
            written = ::pwrite(file, mark.data(), mark.size(), off_t(at + at % 4093)) == ssize_t(mark.size());
        }
        ::close(file);
        ASSERT_TRUE(written);
    }
    const std::string destination = transfer.home(ZVMacFileRole::controller) + "/Incoming";
    fs::create_directories(destination);

    auto& controller = transfer.controller();
    auto& bridge = *controller.bridge();
    told.attach(bridge);
    controller.dispatcher()->setBeforeWorkForTesting([hold](ZVByteView) {
        std::unique_lock<std::mutex> guard(hold->mutex);
        hold->released.wait_for(guard, FileSessionSide::patience, [&] { return !hold->holding; });
    });

    // The download starts; once the controller receives its data, that data's work holds.
    ASSERT_TRUE(bridge.requestRemoteItem({source}, destination, false, {}));
    ASSERT_TRUE(transfer.host().waitUntil([&] { return transfer.host().latestProgress().has_value(); }));
    const ZVBytes download = transfer.host().progress().front().transferID;
    ASSERT_TRUE(controller.waitForState(download, ZVMacTransferState::transferring));
    hold->set(true);
    // The host's queue to the controller fills: no room for another chunk of the download.
    auto& channel = transfer.host().channel();
    const auto full = [&] {
        return channel.statistics().queuedBytes + kTransferChunkBytes + ZVReliableDataChannel::controlReserveBytes >
               ZVReliableDataChannel::maximumQueuedBytes;
    };
    ASSERT_TRUE(transfer.host().waitUntil(full));

    const ZVBytes id = requestID(60);
    ASSERT_TRUE(bridge.sendListRequest(big, 1024, id));
    auto answer = told.untilEnd();
    ASSERT_TRUE(answer);
    EXPECT_EQ(namesOfAnswer(*answer, id, {1024, 1024, 952}, 0), expectedNames);
    // The listing went out beside the download's data, which had not let go of its room.
    EXPECT_TRUE(full());
    EXPECT_FALSE(controller.hasPublished(download, ZVMacTransferState::completed));

    hold->set(false);
    ASSERT_TRUE(controller.waitForState(download, ZVMacTransferState::completed));
    ASSERT_TRUE(transfer.host().waitForState(download, ZVMacTransferState::completed));
    EXPECT_EQ(fs::file_size(destination + "/large.bin"), sourceBytes);
    EXPECT_EQ(sha256Hex(destination + "/large.bin"), sha256Hex(source));
    transfer.stop();
}

TEST_F(FileSession, AServingControllerHandsEveryPageOnInOrderAndOnce) {
    // The controller as the program runs it: what arrives goes to its dispatcher, which takes
    // the answers to its own requests as they come. A long listing reaches the bridge's owner
    // page after page, whole, each once, then its end; a folder that cannot be listed, its
    // error and then its end.
    std::string big = folder_ / "home/big";
    fs::create_directories(big);
    for (int i = 0; i < 2500; ++i) writeFile(big + "/Photo " + std::to_string((i * 7919) % 2500) + ".jpg", "");
    for (int i = 0; i < 30; ++i) fs::create_directory(big + "/Folder " + std::to_string(i));
    std::vector<std::string> expectedNames;
    for (const auto& entry : ZVMacFileSystem(folder_ / "home", "/", folder_ / "volumes").listFolder(big).entries)
        expectedNames.push_back(entry.name);
    ASSERT_EQ(expectedNames.size(), 2530u);

    FileSessionPair::Options options;
    options.hostFilesystem = std::make_shared<ZVMacFileSystem>(folder_ / "home", "/", folder_ / "volumes");
    options.controllerFilesystem = options.hostFilesystem;
    options.hostSettings.timeoutMilliseconds = hostTimeoutMilliseconds_;
    ListingsTold told;  // outlives the pair, whose threads tell it
    FileSessionPair serving(options);
    auto& bridge = *serving.controller().bridge();
    told.attach(bridge);

    struct Case {
        const char* name;
        std::string path;
        std::vector<size_t> pageSizes;  // entries of each page, in order
        int32_t error;
    };
    const Case cases[] = {
        {"a folder of 2,530 entries", big, {1024, 1024, 482}, 0},
        {"a folder that is not there", big + "/missing", {0}, 2},
    };
    uint8_t seed = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ZVBytes id = requestID(seed++);
        told.clear();
        ASSERT_TRUE(bridge.sendListRequest(c.path, 1024, id));
        auto answer = told.untilEnd();
        ASSERT_TRUE(answer);
        auto names = namesOfAnswer(*answer, id, c.pageSizes, c.error);
        if (c.error == 0) {
            EXPECT_EQ(names, expectedNames);
        }
    }
}

TEST_F(FileSession, MalformedRequestsGetTheirAnswers) {
    fs::create_directories(folder_ / "home");
    std::string home = folder_ / "home";
    auto malformedList = [](const ZVBytes& id) {
        return std::vector<ZVBytes>{fileMessageBytes(kListError, id, listErrorPayload("", 0, 22, 11)),
                                    fileMessageBytes(kListEnd, id, {})};
    };
    auto refusedList = [](const ZVBytes& id, const std::string& path, uint32_t error, uint32_t reason) {
        return std::vector<ZVBytes>{fileMessageBytes(kListError, id, listErrorPayload(path, 0, error, reason)),
                                    fileMessageBytes(kListEnd, id, {})};
    };
    auto malformedOperation = [](const ZVBytes& id) {
        return std::vector<ZVBytes>{fileMessageBytes(kOperationResult, id, operationResultPayload(22, "", 11))};
    };
    auto operation = [](uint16_t code, uint16_t count, uint32_t reserved32, uint16_t reserved16,
                        const std::vector<std::string>& sources, const std::string& destination, size_t extra) {
        Wire wire;
        wire.u16(code).u16(count).u32(reserved32).u16(uint16_t(destination.size())).u16(reserved16);
        for (const auto& source : sources) wire.u16(uint16_t(source.size())).text(source);
        wire.text(destination);
        for (size_t i = 0; i < extra; ++i) wire.u8(0);
        return ZVBytes(wire);
    };
    std::vector<std::string> many(129, home);

    struct Case {
        const char* name;
        uint16_t type;
        ZVBytes payload;
        uint16_t last;
        std::function<std::vector<ZVBytes>(const ZVBytes&)> answer;
    } cases[] = {
        {"list: page size 0", kListRequest, listRequestPayload(0, home), kListEnd, malformedList},
        {"list: page size 4097", kListRequest, listRequestPayload(4097, home), kListEnd, malformedList},
        {"list: length beyond the payload", kListRequest, Wire().u32(10).u16(100).text(home), kListEnd, malformedList},
        {"list: bytes after the path", kListRequest, Wire().raw(listRequestPayload(10, home)).u8(0), kListEnd,
         malformedList},
        {"list: five bytes", kListRequest, ZVBytes(5, 1), kListEnd, malformedList},
        {"list: path not UTF-8", kListRequest, listRequestPayload(10, home + "\xff"), kListEnd, malformedList},
        {"list: relative path", kListRequest, listRequestPayload(10, "relative"), kListEnd,
         [&](const ZVBytes& id) { return refusedList(id, "relative", 22, 11); }},
        {"list: control byte", kListRequest, listRequestPayload(10, home + "\t"), kListEnd,
         [&](const ZVBytes& id) { return refusedList(id, home + "\t", 22, 11); }},
        {"list: missing folder", kListRequest, listRequestPayload(10, home + "/gone"), kListEnd,
         [&](const ZVBytes& id) { return refusedList(id, home + "/gone", 2, 5); }},
        {"roots: one payload byte", kRootsRequest, ZVBytes{0}, kRootsEnd,
         [](const ZVBytes& id) { return std::vector<ZVBytes>{fileMessageBytes(kRootsEnd, id, reasonPayload(11))}; }},
        {"mkdir: relative", kMkdirRequest, bytesFromString("relative"), kOperationResult, malformedOperation},
        {"mkdir: empty", kMkdirRequest, {}, kOperationResult, malformedOperation},
        {"mkdir: not UTF-8", kMkdirRequest, bytesFromString(home + "/\xc0\xaf"), kOperationResult, malformedOperation},
        {"operation: eleven bytes", kOperationRequest, ZVBytes(11, 0), kOperationResult, malformedOperation},
        {"operation: reserved u32", kOperationRequest, operation(4, 1, 1, 0, {home}, "", 0), kOperationResult,
         malformedOperation},
        {"operation: reserved u16", kOperationRequest, operation(4, 1, 0, 1, {home}, "", 0), kOperationResult,
         malformedOperation},
        {"operation: no sources", kOperationRequest, operation(4, 0, 0, 0, {}, "", 0), kOperationResult,
         malformedOperation},
        {"operation: 129 sources", kOperationRequest, operation(4, 129, 0, 0, many, "", 0), kOperationResult,
         malformedOperation},
        {"operation: code 0", kOperationRequest, operation(0, 1, 0, 0, {home}, "", 0), kOperationResult,
         malformedOperation},
        {"operation: code 8", kOperationRequest, operation(8, 1, 0, 0, {home}, "", 0), kOperationResult,
         malformedOperation},
        {"operation: a byte after the destination", kOperationRequest, operation(5, 1, 0, 0, {home}, home + "/d", 1),
         kOperationResult, malformedOperation},
        {"operation: a byte after the last source", kOperationRequest, operation(4, 1, 0, 0, {home}, "", 1),
         kOperationResult, malformedOperation},
        {"operation: empty source", kOperationRequest, operation(4, 1, 0, 0, {""}, "", 0), kOperationResult,
         malformedOperation},
        {"operation: relative source", kOperationRequest, operation(4, 1, 0, 0, {"a/b"}, "", 0), kOperationResult,
         malformedOperation},
        {"operation: source with a control byte", kOperationRequest, operation(4, 1, 0, 0, {home + "\x1f"}, "", 0),
         kOperationResult, malformedOperation},
        {"operation: relative destination", kOperationRequest, operation(5, 1, 0, 0, {home}, "dest", 0),
         kOperationResult, malformedOperation},
        {"operation: source longer than the payload", kOperationRequest,
         Wire().u16(4).u16(1).u32(0).u16(0).u16(0).u16(200).text(home), kOperationResult, malformedOperation},
    };
    uint8_t seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZVBytes id = requestID(seed++);
        EXPECT_EQ(ask(c.type, id, c.payload, c.last), c.answer(id));
    }
    EXPECT_TRUE(fs::exists(home));
}

TEST_F(FileSession, TheControllerRefusesHostOnlyRequestsAndLogsEachTypeOnce) {
    ::testing::internal::CaptureStderr();
    auto& pairRef = pair();
    // Here the controller side serves and the host side asks.
    pairRef.controller().setServing(true);
    pairRef.host().setServing(false);
    auto denied = reasonPayload(6);
    std::string path = folder_ / "anything";
    struct Case {
        uint16_t type;
        ZVBytes payload;
        std::function<std::vector<ZVBytes>(const ZVBytes&)> answer;
    } cases[] = {
        {kListRequest, listRequestPayload(10, path),
         [&](const ZVBytes& id) {
             return std::vector<ZVBytes>{fileMessageBytes(kListError, id, listErrorPayload(path, 0, 13, 6)),
                                         fileMessageBytes(kListEnd, id, {})};
         }},
        {kFetchRequest, {1, 2, 3}, [&](const ZVBytes& id) { return std::vector<ZVBytes>{fileMessageBytes(kReject, id, denied)}; }},
        {kMkdirRequest, bytesFromString(path),
         [](const ZVBytes& id) {
             return std::vector<ZVBytes>{fileMessageBytes(kOperationResult, id, operationResultPayload(13, "", 6))};
         }},
        {kRootsRequest, {}, [&](const ZVBytes& id) { return std::vector<ZVBytes>{fileMessageBytes(kRootsEnd, id, denied)}; }},
        {kOperationRequest, operationPayload(4, {path}, ""),
         [](const ZVBytes& id) {
             return std::vector<ZVBytes>{fileMessageBytes(kOperationResult, id, operationResultPayload(13, "", 6))};
         }},
        {kDragPathsRequest, {0}, [&](const ZVBytes& id) { return std::vector<ZVBytes>{fileMessageBytes(kDragExportCancel, id, denied)}; }},
        {kDragSelectionRequest, {0}, [&](const ZVBytes& id) { return std::vector<ZVBytes>{fileMessageBytes(kDragExportCancel, id, denied)}; }},
    };
    uint8_t seed = 40;
    ZVBytes cancelID = requestID(seed++);
    ASSERT_TRUE(pairRef.host().send(fileMessageBytes(kListCancel, cancelID, {})));
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.type);
            ZVBytes id = requestID(seed++);
            auto expected = c.answer(id);
            ASSERT_TRUE(pairRef.host().send(fileMessageBytes(c.type, id, c.payload)));
            auto last = ZVFileMessage::decode(expected.back())->type;
            ASSERT_TRUE(pairRef.host().waitFor(id, last));
            EXPECT_EQ(wiresOf(pairRef.host().receivedFor(id)), expected);
        }
    }
    // Everything sent after the listCancel was answered, so an answer to it would be here.
    EXPECT_TRUE(pairRef.host().receivedFor(cancelID).empty());
    pair_.reset();
    std::string errors = ::testing::internal::GetCapturedStderr();
    for (int type : {3, 6, 7, 34, 37, 40, 53, 54}) {
        std::string line = "ZV_FILE_CONTROLLER_REFUSED type=" + std::to_string(type) + "\n";
        size_t first = errors.find(line);
        EXPECT_NE(first, std::string::npos) << type;
        EXPECT_EQ(errors.find(line, first + 1), std::string::npos) << type;
    }
}

TEST_F(FileSession, AStalledListingTimesOutWithItsAnswerAndNothingAfter) {
    hostTimeoutMilliseconds_ = ZVMacFileRequestSchedulerSettings::hostDispatcher().timeoutMilliseconds;
    std::string home = folder_ / "home";
    fs::create_directories(home + "/slow");
    auto stalling = std::make_shared<StallingFileSystem>(home, home + "/slow");
    hostFilesystem_ = stalling;
    EventCapture events;
    ZVBytes id = requestID(1);
    ASSERT_TRUE(pair().controller().send(fileMessageBytes(kListRequest, id, listRequestPayload(100, home + "/slow"))));
    ASSERT_TRUE(pair().controller().waitFor(id, ZVFileMessageType::listEnd));
    std::vector<ZVBytes> expected = {fileMessageBytes(kListError, id, listErrorPayload(home + "/slow", 0, 60, 10)),
                                     fileMessageBytes(kListEnd, id, {})};
    EXPECT_EQ(wiresOf(pair().controller().receivedFor(id)), expected);
    const std::string error =
        R"({"type":"file-browser-error","requestId":")" + hexStringFromData(id) + R"(","error":60})";
    EXPECT_TRUE(pair().controller().waitUntil([&] { return events.text().find(error) != std::string::npos; }))
        << events.text();

    // The stalled work finishes late; it may no longer send anything.
    stalling->release();
    auto scheduler = pair().host().dispatcher()->scheduler();
    ASSERT_TRUE(pair().host().waitUntil([&] { return scheduler->runningWorks() == 0; }));
    ZVBytes next = requestID(2);
    ask(kListRequest, next, listRequestPayload(100, home), kListEnd);
    EXPECT_EQ(wiresOf(pair().controller().receivedFor(id)), expected);
}

TEST_F(FileSession, ACancelledListingIsNeverAnswered) {
    std::string home = folder_ / "home";
    fs::create_directories(home + "/slow");
    auto stalling = std::make_shared<StallingFileSystem>(home, home + "/slow");
    hostFilesystem_ = stalling;
    auto& session = pair();
    ZVBytes id = requestID(1);
    ASSERT_TRUE(session.controller().send(fileMessageBytes(kListRequest, id, listRequestPayload(100, home + "/slow"))));
    ASSERT_TRUE(stalling->waitForStalled(1));
    ASSERT_TRUE(session.controller().send(fileMessageBytes(kListCancel, id, {})));
    auto scheduler = session.host().dispatcher()->scheduler();
    ASSERT_TRUE(session.host().waitUntil([&] { return scheduler->outstandingRequests() == 0; }));
    stalling->release();
    ASSERT_TRUE(session.host().waitUntil([&] { return scheduler->runningWorks() == 0; }));
    ask(kRootsRequest, requestID(2), {}, kRootsEnd);
    EXPECT_TRUE(session.controller().receivedFor(id).empty());
}

TEST_F(FileSession, APageThatCannotBeEncodedEndsInTheErrorAnswer) {
    std::string folder = folder_ / "home/long-names";
    fs::create_directories(folder);
    // 1024 names of 255 bytes make a page larger than one file message may be.
    for (int i = 0; i < 1024; ++i) {
        std::string name = std::to_string(10000 + i);
        writeFile(folder + "/" + name + std::string(255 - name.size(), 'n'), "");
    }
    EventCapture events;
    ZVBytes id = requestID(1);
    auto answer = ask(kListRequest, id, listRequestPayload(4096, folder), kListEnd);
    EXPECT_EQ(answer, (std::vector<ZVBytes>{fileMessageBytes(kListError, id, listErrorPayload(folder, 0, 5, 1)),
                                            fileMessageBytes(kListEnd, id, {})}));
    // The controller tells its parent after the answer reached it, on its own worker.
    EXPECT_TRUE(pair().controller().waitUntil(
        [&] { return events.text().find(R"(","error":5})") != std::string::npos; }))
        << events.text();
}

}  // namespace
}  // namespace corvessa
