#include <gtest/gtest.h>

#include "PanelFakes.h"
#include "client/panel/ZVMacFileCellFormat.h"
#include "client/panel/ZVMacFilePanelTexts.h"

namespace corvessa {
namespace {

using testing::englishText;

TEST(FilePanelTextsTest, ReasonsAndStatusTexts) {
    ZVMacFilePanelTexts texts(englishText);
    struct Reason {
        uint32_t reason;
        int32_t code;
        std::string text;
    };
    for (const Reason& c : std::vector<Reason>{
             {1, 5, "Refused by the remote device (error 5)"},
             {1, 0, "Refused by the remote device"},
             {0, 7, "Refused by the remote device (error 7)"},
             {14, 0, "Refused by the remote device"},
             {8, 5, "An item with this name already exists"},
             {10, 0, "The remote device is busy; try again later"},
         }) {
        EXPECT_EQ(texts.reasonText(c.reason, c.code), c.text) << c.reason << "/" << c.code;
    }
    EXPECT_EQ(ZVMacFilePanelTexts::reasonKey(13), "files.reason.sourceChanged");
    EXPECT_EQ(ZVMacFilePanelTexts::reasonKey(2), "files.reason.signInRequired");

    EXPECT_EQ(texts.localStatusText(60, "/a"), "Local filesystem request timed out");
    EXPECT_EQ(texts.localStatusText(16, "/a"), "Local filesystem is busy");
    // Local failures in the remote ones' words.
    EXPECT_EQ(texts.localStatusText(13, "/root"), "Cannot open /root: Permission denied");
    EXPECT_EQ(texts.localStatusText(2, "/gone"), "Cannot open /gone: The file or folder no longer exists");
    EXPECT_EQ(texts.localStatusText(5, "/disk"), "Cannot open /disk: System error 5");

    EXPECT_EQ(texts.remoteRootsStatusText(60, true, 0), "Remote filesystem request timed out; retrying\u2026");
    EXPECT_EQ(texts.remoteRootsStatusText(16, false, 0), "Remote filesystem is busy. Press Refresh to retry.");
    EXPECT_EQ(texts.remoteRootsStatusText(5, false, 0), "Remote filesystem error 5. Press Refresh to retry.");
    EXPECT_EQ(texts.remoteRootsStatusText(16, true, 10),
              "Cannot browse the remote device: The remote device is busy; try again later; retrying\u2026");

    EXPECT_EQ(texts.remoteListStatusText(6, "/data", true, 6, 13),
              "Cannot open /data: Permission denied; retrying\u2026");
    EXPECT_EQ(texts.remoteListStatusText(5, "/d", false, 1, 5),
              "Cannot open /d: Refused by the remote device (error 5). Press Refresh to retry.");
    EXPECT_EQ(texts.remoteListStatusText(60, "/d", false, 0, 0),
              "Remote folder /d did not finish loading. Press Refresh to retry.");
    EXPECT_EQ(texts.remoteListStatusText(16, "/d", true, 0, 0), "Remote folder /d is busy; retrying\u2026");
    EXPECT_EQ(texts.remoteListStatusText(2, "/d", true, 0, 0), "Remote folder error 2: /d; retrying\u2026");
}

TEST(FilePanelTextsTest, ProgressLines) {
    ZVMacFilePanelTexts texts(englishText);
    auto progress = [](bool outgoing, ZVMacTransferState state, uint64_t done, uint64_t total, uint64_t rate,
                       uint32_t reason = 0) {
        ZVMacTransferProgress p;
        p.outgoing = outgoing;
        p.state = state;
        p.completedBytes = done;
        p.totalBytes = total;
        p.bytesPerSecond = rate;
        p.reason = reason;
        return p;
    };
    using S = ZVMacTransferState;
    struct Case {
        ZVMacTransferProgress progress;
        std::string line;
    };
    for (const Case& c : std::vector<Case>{
             // The rate is the record's; none is known before its second record.
             {progress(true, S::offering, 0, 0, 0), "\u2192  0%"},
             {progress(false, S::transferring, 0, 100, 0), "\u2190  0%"},
             {progress(false, S::transferring, 42, 100, 2048), "\u2190  42%  2 KB/s"},
             {progress(true, S::transferring, 99, 100, 1200000), "\u2192  99%  1.2 MB/s"},
             // All bytes across: the receiver verifies and commits them, however long that takes.
             {progress(true, S::transferring, 150, 100, 1200000), "\u2192  Verifying\u2026"},
             {progress(true, S::transferring, 0, 0, 0), "\u2192  Verifying\u2026"},
             {progress(false, S::verifying, 100, 100, 5000), "\u2190  Verifying\u2026"},
             // Finished: whole, with no speed (also an empty file).
             {progress(false, S::completed, 1, 1, 999), "\u2190  100%"},
             {progress(false, S::completed, 0, 0, 0), "\u2190  100%"},
             {progress(true, S::completed, 100, 100, 0), "\u2192  100%"},
             {progress(true, S::failed, 10, 100, 0, 6), "\u2192  Failed: Permission denied"},
             {progress(true, S::cancelled, 10, 100, 0, 9), "\u2192  Cancelled on the remote device"},
             {progress(false, S::failed, 10, 100, 0, 9), "\u2190  Failed: Cancelled on the remote device"},
             {progress(true, S::failed, 10, 100, 0, 0), "\u2192  10%"},
             // Waits say what they wait for.
             {progress(false, S::paused, 10, 100, 5000), "\u2190  Waiting: the copy is paused"},
             {progress(true, S::waitingReconnect, 10, 100, 0), "\u2192  Waiting: reconnecting to the remote device"},
         }) {
        EXPECT_EQ(texts.progressLine(c.progress), c.line);
    }
    // A failure without a reason still says so, with its error.
    auto failed = progress(true, S::failed, 10, 100, 0);
    failed.error = 28;
    EXPECT_EQ(texts.progressLine(failed), "\u2192  Failed: Refused by the remote device (error 28)");
    EXPECT_EQ(texts.conflictWaitingLine(true, "a.txt"), "\u2192  Waiting: a.txt exists on the remote device");
}

TEST(FilePanelTextsTest, SizesTypesAndCells) {
    struct Size {
        uint64_t bytes;
        std::string text;
    };
    for (const Size& c : std::vector<Size>{{0, "Zero KB"},
                                           {1, "1 byte"},
                                           {2, "2 bytes"},
                                           {999, "999 bytes"},
                                           {1000, "1 KB"},
                                           {2048, "2 KB"},
                                           {999499, "999 KB"},
                                           {999500, "1.0 MB"},
                                           {1234567, "1.2 MB"},
                                           {999949999, "999.9 MB"},
                                           {1000000000, "1.00 GB"},
                                           {2345678901, "2.35 GB"},
                                           {5000000000000, "5.00 TB"}}) {
        EXPECT_EQ(fileSizeText(c.bytes), c.text) << c.bytes;
    }

    ZVMacFileEntry docs{"Docs", "/Docs", 4096, 0, true, false};
    ZVMacFileEntry report{"report.pdf", "/report.pdf", 2048, 0, false, false};
    ZVMacFileEntry plain{"Makefile", "/Makefile", 1, 0, false, false};
    struct Cell {
        const ZVMacFileEntry& entry;
        std::string column;
        std::string text;
    };
    for (const Cell& c : std::vector<Cell>{{docs, "name", "\U0001F4C1  Docs"},
                                           {docs, "size", ""},
                                           {docs, "type", "Folder"},
                                           {report, "name", "report.pdf"},
                                           {report, "size", "2 KB"},
                                           {report, "type", "PDF"},
                                           {plain, "type", ""},
                                           {plain, "other", ""},
                                           {report, "modified", ""}}) {
        EXPECT_EQ(cellText(c.entry, c.column), c.text) << c.entry.name << " " << c.column;
    }

    EXPECT_EQ(modifiedTimeText(116444736000000000ULL, "en_US", "UTC"), "");
    EXPECT_EQ(modifiedTimeText(0, "en_US", "UTC"), "");
    std::string epoch = modifiedTimeText(116444736000000001ULL, "en_US", "UTC");
    EXPECT_TRUE(epoch == "1/1/70, 12:00\u202FAM" || epoch == "1/1/70, 12:00 AM") << epoch;
    EXPECT_EQ(modifiedTimeText(116444736000000001ULL + 36000000000ULL, "de_DE", "UTC"), "01.01.70, 01:00");
    EXPECT_EQ(modifiedTimeText(116444736000000001ULL, "zh_CN", "Asia/Shanghai"), "1970/1/1 08:00");
}

}  // namespace
}  // namespace corvessa
