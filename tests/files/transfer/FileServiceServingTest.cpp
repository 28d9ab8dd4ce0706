// The file-system service as the host's bridge serves it, on real files: folder creation, the
// five file operations (which never overwrite), the stand-in answers, the controller's
// refusals, and this side's own requests and the peer's operation results.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "FileServiceTestSupport.h"
#include "files/storage/ZVMacFileSystem.h"
#include "files/transfer/ZVMacFileBridge.h"
#include "files/transfer/ZVMacFileServiceMessages.h"
#include "support/ChildProcess.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;

constexpr uint16_t kOperationResult = 42, kListError = 8, kListEnd = 5, kRootsPage = 35, kRootsEnd = 36,
                   kReject = 12, kDragExportCancel = 33;

struct Sent {
    std::mutex mutex;
    std::vector<ZVBytes> messages;
    std::vector<ZVReliablePriority> priorities;
};

std::shared_ptr<ZVMacFileBridge> makeBridge(ZVMacFileRole role, const std::string& home,
                                            std::shared_ptr<Sent> sent = std::make_shared<Sent>()) {
    ZVMacFileBridge::Configuration configuration;
    configuration.role = role;
    configuration.filesystem = std::make_shared<ZVMacFileSystem>(home, "/", home + "/volumes");
    configuration.send = [sent](const ZVBytes& message, ZVReliablePriority priority) {
        std::lock_guard<std::mutex> guard(sent->mutex);
        sent->messages.push_back(message);
        sent->priorities.push_back(priority);
        return true;
    };
    configuration.sendBatch = [](const std::vector<ZVMacPreparedFileResponse>&) { return true; };
    return ZVMacFileBridge::create(std::move(configuration));
}

std::vector<ZVBytes> wires(const std::optional<ZVMacPreparedFileResponseBatch>& batch) {
    std::vector<ZVBytes> result;
    if (!batch) return result;
    for (const auto& message : batch->messages) result.push_back(message.wire);
    return result;
}

ino_t inodeOf(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class FileServiceServing : public ::testing::Test {
protected:
    std::vector<ZVBytes> serve(uint16_t type, const ZVBytes& payload, ZVMacFileRole role = ZVMacFileRole::host) {
        auto bridge = role == ZVMacFileRole::host ? host_ : makeBridge(role, folder_.path().string());
        auto request = fileMessageBytes(type, id_, payload);
        return wires(bridge->prepareRequestResponse(request, [] { return false; },
                                                    [](const ZVMacPreparedFileResponseBatch&) { return true; }));
    }
    std::vector<ZVBytes> operationResult(uint32_t status, const std::string& text, uint32_t reason) const {
        return {fileMessageBytes(kOperationResult, id_, operationResultPayload(status, text, reason))};
    }
    std::vector<ZVBytes> operation(uint16_t code, const std::vector<std::string>& sources,
                                   const std::string& destination) {
        return serve(40, operationPayload(code, sources, destination));
    }

    TemporaryFolder folder_;
    ZVBytes id_ = requestID(7);
    std::shared_ptr<ZVMacFileBridge> host_ = makeBridge(ZVMacFileRole::host, folder_.path().string());
};

TEST_F(FileServiceServing, FolderCreation) {
    fs::create_directory(folder_ / "exists");
    struct Case {
        const char* name;
        ZVBytes payload;
        std::vector<ZVBytes> answer;
    } cases[] = {
        {"the root folder", bytesFromString("/"), operationResult(17, "/", 8)},
        {"an existing folder", bytesFromString(folder_ / "exists"), operationResult(17, folder_ / "exists", 8)},
        {"below a missing folder", bytesFromString(folder_ / "missing/new"),
         operationResult(2, folder_ / "missing/new", 5)},
        {"a new folder", bytesFromString(folder_ / "new"), operationResult(0, folder_ / "new", 0)},
        {"a relative path", bytesFromString("relative"), operationResult(22, "", 11)},
        {"not UTF-8", bytesFromString(folder_ / "bad\xff"), operationResult(22, "", 11)},
        {"a control byte", bytesFromString(folder_ / "tab\there"), operationResult(22, "", 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serve(7, c.payload), c.answer);
    }
    EXPECT_TRUE(fs::is_directory(folder_ / "new"));
    EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

TEST_F(FileServiceServing, FolderCreationRefusedByPermissionsIsNotWritable) {
    if (::geteuid() == 0) {
        // Permissions do not bind the superuser: the case runs again in a child that is nobody.
        std::string self = fs::read_symlink("/proc/self/exe").string();
        auto child = testing::ChildProcess::spawn(
            "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", self,
                                 "--gtest_filter=FileServiceServing.FolderCreationRefusedByPermissionsIsNotWritable"});
        auto status = child->waitForExit(120s);
        EXPECT_EQ(status, 0) << child->remainingOutput() << child->errorText();
        return;
    }
    fs::create_directory(folder_ / "locked");
    fs::permissions(folder_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(serve(7, bytesFromString(folder_ / "locked/new")), operationResult(13, folder_ / "locked/new", 4));
    fs::permissions(folder_ / "locked", fs::perms::owner_all);
}

TEST_F(FileServiceServing, OperationsRefusedBeforeAnythingHappens) {
    writeFile(folder_ / "a", "a");
    writeFile(folder_ / "b", "b");
    struct Case {
        const char* name;
        uint16_t operation;
        std::vector<std::string> sources;
        std::string destination;
        std::vector<ZVBytes> answer;
    } cases[] = {
        {"remove the root", 4, {"/"}, "", operationResult(22, "", 6)},
        {"move the root", 2, {"/"}, folder_ / "x", operationResult(22, "", 6)},
        {"copy into the root", 5, {folder_ / "a"}, "/", operationResult(22, "", 4)},
        {"create the root", 3, {folder_ / "a"}, "/", operationResult(22, "", 4)},
        {"move with two sources", 2, {folder_ / "a", folder_ / "b"}, folder_ / "c", operationResult(22, folder_ / "a", 1)},
        {"move without destination", 2, {folder_ / "a"}, "", operationResult(22, folder_ / "a", 1)},
        {"copy without destination", 5, {folder_ / "a"}, "", operationResult(22, folder_ / "a", 1)},
        {"operation 1", 1, {folder_ / "a"}, folder_ / "c", operationResult(45, folder_ / "a", 1)},
        {"operation 7", 7, {folder_ / "a"}, folder_ / "c", operationResult(45, folder_ / "a", 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(operation(c.operation, c.sources, c.destination), c.answer);
    }
    EXPECT_EQ(readFile(folder_ / "a"), "a");
    EXPECT_EQ(readFile(folder_ / "b"), "b");
    EXPECT_FALSE(fs::exists(folder_ / "c"));
}

// Whatever exists at the destination keeps its bytes and its inode.
TEST_F(FileServiceServing, MovesAndCopiesNeverOverwrite) {
    writeFile(folder_ / "source", "new bytes");
    fs::create_directory(folder_ / "folder");
    writeFile(folder_ / "folder/inside", "new");
    fs::create_directories(folder_ / "into/folder");
    writeFile(folder_ / "into/source", "old bytes");
    writeFile(folder_ / "into/folder/kept", "old");
    writeFile(folder_ / "taken", "old bytes");

    struct Case {
        const char* name;
        uint16_t operation;
        std::string source, destination, occupied;
    } cases[] = {
        {"move a file onto a file", 2, folder_ / "source", folder_ / "taken", folder_ / "taken"},
        {"move a folder onto a folder", 2, folder_ / "folder", folder_ / "into/folder", folder_ / "into/folder"},
        {"copy a file into a folder holding its name", 5, folder_ / "source", folder_ / "into", folder_ / "into/source"},
        {"copy a folder into a folder holding its name", 5, folder_ / "folder", folder_ / "into",
         folder_ / "into/folder"},
        {"move a file into a folder holding its name", 6, folder_ / "source", folder_ / "into", folder_ / "into/source"},
        {"move a folder into a folder holding its name", 6, folder_ / "folder", folder_ / "into",
         folder_ / "into/folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ino_t inode = inodeOf(c.occupied);
        EXPECT_EQ(operation(c.operation, {c.source}, c.destination), operationResult(17, c.source, 8));
        EXPECT_EQ(inodeOf(c.occupied), inode);
    }
    EXPECT_EQ(readFile(folder_ / "taken"), "old bytes");
    EXPECT_EQ(readFile(folder_ / "into/source"), "old bytes");
    EXPECT_FALSE(fs::exists(folder_ / "into/folder/inside"));  // never merged
    EXPECT_EQ(readFile(folder_ / "source"), "new bytes");
    EXPECT_EQ(readFile(folder_ / "folder/inside"), "new");
}

TEST_F(FileServiceServing, AFolderIsNeverCopiedOrMovedIntoItself) {
    fs::create_directories(folder_ / "tree/sub");
    writeFile(folder_ / "tree/file", "x");
    struct Case {
        const char* name;
        uint16_t operation;
        std::string destination;
    } cases[] = {
        {"copy into its own subfolder", 5, folder_ / "tree/sub/deeper"},
        {"copy into itself", 5, folder_ / "tree"},
        {"move into its own subfolder", 6, folder_ / "tree/sub/deeper"},
        {"move below itself", 2, folder_ / "tree/sub/tree"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(operation(c.operation, {folder_ / "tree"}, c.destination), operationResult(22, folder_ / "tree", 1));
        EXPECT_FALSE(fs::exists(folder_ / "tree/sub/deeper"));
        EXPECT_FALSE(fs::exists(folder_ / "tree/sub/tree"));
        EXPECT_FALSE(fs::exists(folder_ / "tree/tree"));
    }
}

TEST_F(FileServiceServing, OperationsThatSucceed) {
    writeFile(folder_ / "one", "1");
    writeFile(folder_ / "two", "2");
    fs::create_directories(folder_ / "dir/sub");
    writeFile(folder_ / "dir/sub/deep", "d");
    fs::create_directory(folder_ / "target");
    writeFile(folder_ / "target/precious", "p");
    fs::create_directory_symlink(folder_ / "target", folder_ / "link");

    EXPECT_EQ(operation(3, {folder_ / "one"}, folder_ / "made/below"), operationResult(0, folder_ / "one", 0));
    EXPECT_TRUE(fs::is_directory(folder_ / "made/below"));
    EXPECT_EQ(operation(5, {folder_ / "one", folder_ / "dir"}, folder_ / "copies"),
              operationResult(0, folder_ / "one", 0));
    EXPECT_EQ(readFile(folder_ / "copies/dir/sub/deep"), "d");
    EXPECT_EQ(readFile(folder_ / "one"), "1");
    EXPECT_EQ(operation(6, {folder_ / "two"}, folder_ / "moved"), operationResult(0, folder_ / "two", 0));
    EXPECT_EQ(readFile(folder_ / "moved/two"), "2");
    EXPECT_FALSE(fs::exists(folder_ / "two"));
    EXPECT_EQ(operation(2, {folder_ / "one"}, folder_ / "renamed"), operationResult(0, folder_ / "one", 0));
    EXPECT_EQ(readFile(folder_ / "renamed"), "1");

    // A link is removed itself; what it points at stays.
    EXPECT_EQ(operation(4, {folder_ / "link"}, ""), operationResult(0, folder_ / "link", 0));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "link")));
    EXPECT_EQ(readFile(folder_ / "target/precious"), "p");
    // Removal stops at the first failure; what was removed stays removed.
    EXPECT_EQ(operation(4, {folder_ / "copies", folder_ / "gone", folder_ / "renamed"}, ""),
              operationResult(2, folder_ / "copies", 5));
    EXPECT_FALSE(fs::exists(folder_ / "copies"));
    EXPECT_TRUE(fs::exists(folder_ / "renamed"));
}

// /dev/shm and the build tree are two file systems: the move copies, then removes the source.
TEST_F(FileServiceServing, MovesBetweenFileSystems) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    TemporaryFolder memory("/dev/shm");
    TemporaryFolder build(fs::current_path());
    struct stat a {}, b {};
    ::stat(memory.path().c_str(), &a);
    ::stat(build.path().c_str(), &b);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "one file system";

    fs::create_directories(memory / "tree/sub");
    writeFile(memory / "tree/sub/file", "travels");
    EXPECT_EQ(operation(2, {memory / "tree"}, build / "tree"), operationResult(0, memory / "tree", 0));
    EXPECT_EQ(readFile(build / "tree/sub/file"), "travels");
    EXPECT_FALSE(fs::exists(memory / "tree"));

    writeFile(memory / "taken", "old");
    ino_t inode = inodeOf(memory / "taken");
    EXPECT_EQ(operation(6, {build / "tree/sub/file"}, memory.path().string()), operationResult(0, build / "tree/sub/file", 0));
    EXPECT_EQ(readFile(memory / "file"), "travels");
    writeFile(build / "taken", "new");
    EXPECT_EQ(operation(6, {build / "taken"}, memory.path().string()), operationResult(17, build / "taken", 8));
    EXPECT_EQ(readFile(memory / "taken"), "old");
    EXPECT_EQ(inodeOf(memory / "taken"), inode);
    EXPECT_EQ(readFile(build / "taken"), "new");
}

TEST_F(FileServiceServing, StandInAnswersForRequestsThatCouldNotRun) {
    std::string folder = folder_ / "folder";
    auto list = fileMessageBytes(3, id_, listRequestPayload(100, folder));
    auto badList = fileMessageBytes(3, id_, listRequestPayload(0, folder));
    auto mkdir = fileMessageBytes(7, id_, bytesFromString(folder));
    auto op = fileMessageBytes(40, id_, operationPayload(4, {folder}, ""));
    auto roots = fileMessageBytes(34, id_, {});
    auto badRoots = fileMessageBytes(34, id_, {0});
    auto fallbackRoots = fileMessageBytes(
        kRootsPage, id_, Wire().u16(1).u16(2).u32(3).u32(1).u64(0).u64(0).u16(1).u16(12).text("/").text("Filesystem /"));
    auto listEnd = fileMessageBytes(kListEnd, id_, {});
    struct Case {
        const char* name;
        ZVBytes request;
        int32_t error;
        std::vector<ZVBytes> answer;
    } cases[] = {
        {"list, busy", list, 16, {fileMessageBytes(kListError, id_, listErrorPayload(folder, 0, 16, 10)), listEnd}},
        {"list, timed out", list, 60, {fileMessageBytes(kListError, id_, listErrorPayload(folder, 0, 60, 10)), listEnd}},
        {"list, failed", list, 5, {fileMessageBytes(kListError, id_, listErrorPayload(folder, 0, 5, 1)), listEnd}},
        {"malformed list", badList, 16, {fileMessageBytes(kListError, id_, listErrorPayload("", 0, 22, 11)), listEnd}},
        {"folder creation, busy", mkdir, 16, operationResult(16, "", 10)},
        {"folder creation, failed", mkdir, 5, operationResult(5, "", 1)},
        {"operation, busy", op, 16, operationResult(16, "", 10)},
        {"operation, failed", op, 5, operationResult(5, "", 1)},
        {"roots", roots, 60, {fallbackRoots, fileMessageBytes(kRootsEnd, id_, reasonPayload(0))}},
        {"malformed roots", badRoots, 16, {fileMessageBytes(kRootsEnd, id_, reasonPayload(11))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wires(host_->schedulerFailureResponse(*ZVFileMessage::decode(c.request), c.error)), c.answer);
    }
    EXPECT_FALSE(host_->schedulerFailureResponse(*ZVFileMessage::decode(fileMessageBytes(5, id_, {})), 5));
}

TEST_F(FileServiceServing, TheControllerRefusesWhatOnlyAHostServes) {
    std::string folder = folder_ / "folder";
    auto denied = reasonPayload(6);
    struct Case {
        uint16_t type;
        ZVBytes payload;
        std::vector<ZVBytes> answer;
    } cases[] = {
        {3, listRequestPayload(10, folder),
         {fileMessageBytes(kListError, id_, listErrorPayload(folder, 0, 13, 6)), fileMessageBytes(kListEnd, id_, {})}},
        {3, listRequestPayload(0, folder),
         {fileMessageBytes(kListError, id_, listErrorPayload("", 0, 13, 6)), fileMessageBytes(kListEnd, id_, {})}},
        {6, {1, 2, 3}, {fileMessageBytes(kReject, id_, denied)}},
        {7, bytesFromString(folder), operationResult(13, "", 6)},
        {34, {}, {fileMessageBytes(kRootsEnd, id_, denied)}},
        {37, {}, {}},
        {40, operationPayload(4, {folder}, ""), operationResult(13, "", 6)},
        {53, {1}, {fileMessageBytes(kDragExportCancel, id_, denied)}},
        {54, {1}, {fileMessageBytes(kDragExportCancel, id_, denied)}},
    };
    auto controller = makeBridge(ZVMacFileRole::controller, folder_.path().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto message = *ZVFileMessage::decode(fileMessageBytes(c.type, id_, c.payload));
        auto replies = controller->controllerRefusalReplies(message);
        ASSERT_TRUE(replies);
        auto batch = makePreparedFileResponseBatch(*replies, id_);
        EXPECT_EQ(wires(batch), c.answer);
        EXPECT_FALSE(host_->controllerRefusalReplies(message));
    }
    for (uint16_t type : {4, 5, 8, 12, 13, 35, 36, 42}) {
        auto message = *ZVFileMessage::decode(fileMessageBytes(type, id_, {}));
        EXPECT_FALSE(controller->controllerRefusalReplies(message)) << type;
    }
}

TEST_F(FileServiceServing, OwnRequestsGoOutOnlyWhenWellFormed) {
    auto sent = std::make_shared<Sent>();
    auto bridge = makeBridge(ZVMacFileRole::controller, folder_.path().string(), sent);
    struct Case {
        const char* name;
        std::string path;
        int64_t pageSize;
        ZVBytes id;
        bool sent;
    } cases[] = {
        {"a POSIX path", "/Users/ann", 4096, requestID(1), true},
        {"a drive path", "C:\\Users", 1, requestID(2), true},
        {"a UNC path", "\\\\server\\share", 100, requestID(3), true},
        {"a relative path", "Users", 100, requestID(4), false},
        {"page size 0", "/x", 0, requestID(5), false},
        {"page size 4097", "/x", 4097, requestID(6), false},
        {"a 15-byte ID", "/x", 10, ZVBytes(15, 1), false},
        {"a control byte", "/x\ny", 10, requestID(7), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = sent->messages.size();
        EXPECT_EQ(bridge->sendListRequest(c.path, c.pageSize, c.id), c.sent);
        ASSERT_EQ(sent->messages.size(), before + (c.sent ? 1 : 0));
        if (c.sent) {
            EXPECT_EQ(sent->messages.back(), fileMessageBytes(3, c.id, listRequestPayload(uint32_t(c.pageSize), c.path)));
            EXPECT_EQ(sent->priorities.back(), ZVReliablePriority::control);
        }
    }

    EXPECT_FALSE(bridge->sendMkdirRequest("relative"));
    ASSERT_TRUE(bridge->sendMkdirRequest("D:/data/new"));
    ASSERT_TRUE(bridge->sendMkdirRequest("D:/data/new"));
    auto first = ZVFileMessage::decode(sent->messages[sent->messages.size() - 2]);
    auto second = ZVFileMessage::decode(sent->messages.back());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->type, ZVFileMessageType::mkdirRequest);
    EXPECT_EQ(first->payload, bytesFromString("D:/data/new"));
    EXPECT_NE(first->transferID, second->transferID);
}

TEST_F(FileServiceServing, OperationResultsFromThePeer) {
    struct Report {
        uint32_t status = 0;
        std::string text;
        uint32_t reason = 0;
        int calls = 0;
    } report;
    host_->onOperationResult = [&](const ZVBytes& id, uint32_t status, const std::string& text, uint32_t reason) {
        EXPECT_EQ(id, id_);
        report = {status, text, reason, report.calls + 1};
    };
    struct Case {
        const char* name;
        ZVBytes payload;
        bool handled;
        uint32_t status, reason;
        std::string text;
    } cases[] = {
        {"failure without reason", operationResultPayload(5, "/x", 0), true, 5, 1, "/x"},
        {"failure with reason 1", operationResultPayload(5, "/x", 1), true, 5, 1, "/x"},
        {"success with a reason", operationResultPayload(0, "", 9), true, 0, 9, ""},
        {"failure with its reason", operationResultPayload(2, "/gone", 5), true, 2, 5, "/gone"},
        {"nine bytes", ZVBytes(9, 0), false, 0, 0, ""},
        {"text longer than said", Wire().u32(0).u16(5).text("abc").u32(0), false, 0, 0, ""},
        {"text not UTF-8", operationResultPayload(0, "\xff", 0), false, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = report.calls;
        auto message = *ZVFileMessage::decode(fileMessageBytes(kOperationResult, id_, c.payload));
        EXPECT_EQ(host_->handleOperationResult(message), c.handled);
        EXPECT_EQ(report.calls, calls + (c.handled ? 1 : 0));
        if (c.handled) {
            EXPECT_EQ(report.status, c.status);
            EXPECT_EQ(report.reason, c.reason);
            EXPECT_EQ(report.text, c.text);
        }
    }
    // Without a callback a well-formed result is still handled.
    host_->onOperationResult = nullptr;
    EXPECT_TRUE(host_->handleOperationResult(
        *ZVFileMessage::decode(fileMessageBytes(kOperationResult, id_, operationResultPayload(0, "", 0)))));
}

TEST(FileServiceMessages, BatchesStayWithinTheirLimits) {
    ZVBytes id = requestID(1);
    std::vector<std::pair<ZVFileMessageType, ZVBytes>> replies(32, {ZVFileMessageType::chunk, ZVBytes(262108, 7)});
    auto full = makePreparedFileResponseBatch(replies, id);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->byteCount, 8'388'608);
    EXPECT_EQ(full->messages.size(), 32u);
    for (const auto& message : full->messages) EXPECT_EQ(message.priority, 0);
    replies.push_back({ZVFileMessageType::listEnd, {}});
    EXPECT_FALSE(makePreparedFileResponseBatch(replies, id));  // one more byte than 8 MiB: none at all
    EXPECT_FALSE(makePreparedFileResponseBatch({{ZVFileMessageType::chunk, ZVBytes(262109, 7)}}, id));
    EXPECT_FALSE(makePreparedFileResponseBatch({{ZVFileMessageType::listEnd, {}}}, ZVBytes(15, 0)));
    auto empty = makePreparedFileResponseBatch({}, id);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->messages.empty());
}

TEST(FileServiceMessages, OverLongNamesAreLeftOutNeverCut) {
    ZVMacFilePage page;
    page.path = "/f";
    page.pageIndex = 2;
    page.hasMore = true;
    page.entries = {{std::string(65536, 'x'), "/f/x", 1, 2, false, false}, {"ok", "/f/ok", 3, 4, true, true}};
    EXPECT_EQ(encodeListPage(page), Wire().u16(2).u16(1).u32(2).u32(1).u32(0).text("/f")
                                        .u32(0x410).u64(3).u64(4).u16(2).u8(1).u8(0).text("ok").bytes());
    std::vector<ZVMacFileRoot> roots = {{std::string(65536, 'n'), "/a", true, 3, 1, 2, ZVFileRootStyle::posix},
                                        {"A", std::string(65536, '/'), true, 3, 1, 2, ZVFileRootStyle::posix},
                                        {"B", "/b", false, 2, 5, 6, ZVFileRootStyle::posix}};
    EXPECT_EQ(encodeRootsPage(roots),
              Wire().u16(1).u16(2).u32(2).u32(0).u64(6).u64(5).u16(2).u16(1).text("/b").text("B").bytes());
}

TEST(FileServiceMessages, OperationResultTextsAndReasonsAsWritten) {
    EXPECT_EQ(encodeOperationResult(0, "/a", 7), operationResultPayload(0, "/a", 0));
    EXPECT_EQ(encodeOperationResult(5, "/a", 0), operationResultPayload(5, "/a", 1));
    EXPECT_EQ(encodeOperationResult(2, "/a", 5), operationResultPayload(2, "/a", 5));
    EXPECT_EQ(encodeOperationResult(2, std::string(65525, 'a'), 5), operationResultPayload(2, std::string(65525, 'a'), 5));
    EXPECT_EQ(encodeOperationResult(2, std::string(65526, 'a'), 5), operationResultPayload(2, "", 5));
    EXPECT_EQ(trailingReasonCode(ZVBytes{1, 2, 3}), std::nullopt);
    EXPECT_EQ(trailingReasonCode(ZVBytes{9, 1, 0, 0, 0}), 1u);
}

}  // namespace
}  // namespace corvessa
