// Transfers between two real processes (tests/peer, one bridge each over a sealed loopback link)
// with one of them killed with SIGKILL mid-way and started again with the same home and peer:
// the receiver's resume ranges cover every chunk it acknowledged before it died, and the sender
// sends exactly the chunks they do not cover. Killed inside its commit, the receiver rolls the
// stored plan back when it comes back and commits afresh. Killed after a chunk's staged flush
// but before its checkpoint, the receiver asks for that chunk again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/mount.h>

#include "TransferTestSupport.h"
#include "common/Hex.h"
#include "files/storage/ZVMacTransferJournal.h"
#include "files/transfer/ZVMacTransferCheckpoint.h"
#include "support/ChildProcess.h"
#include "support/FreeUdpPort.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace corvessa::testing;
using namespace std::chrono_literals;

constexpr size_t kChunks = 12;

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

// One peer process and everything it wrote.
class Peer {
public:
    Peer(bool host, const std::string& home, const std::string& key, uint16_t port, uint16_t remote, int epoch,
         std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {"--role",   host ? "host" : "controller",
                                              "--home",   home,
                                              "--peer",   host ? kControllerPeerName : kHostPeerName,
                                              "--key",    key,
                                              "--port",   std::to_string(port),
                                              "--remote-port", std::to_string(remote),
                                              "--epoch",  std::to_string(epoch)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        process_ = ChildProcess::spawn(CORVESSA_FILE_PEER_BIN, arguments);
    }
    void write(const std::string& line) { ASSERT_TRUE(process_->writeLine(line)); }
    // Reads on until a line satisfies the test; every line read is kept.
    std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& test,
                                       std::chrono::milliseconds patience = 60s) {
        for (size_t i = checked_; i < lines_.size(); ++i) {
            if (test(lines_[i])) {
                checked_ = i + 1;
                return lines_[i];
            }
        }
        checked_ = lines_.size();
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = process_->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!line) return std::nullopt;
            lines_.push_back(*line);
            checked_ = lines_.size();
            if (test(*line)) return line;
        }
        return std::nullopt;
    }
    // The two waits below must succeed: when one does not, the test's output says how far the
    // peer got and what it wrote to standard error.
    std::optional<std::string> waitForLine(const std::string& prefix) {
        auto line = waitFor([&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
        if (!line) reportMissing(prefix);
        return line;
    }
    bool waitForCompleted() {
        bool completed = waitFor([](const std::string& line) {
                             return line.rfind("ZV_EVENT ", 0) == 0 && line.find("\"state\":7,") != std::string::npos;
                         }).has_value();
        if (!completed) reportMissing("a completed transfer");
        return completed;
    }
    void reportMissing(const std::string& what) const {
        std::cerr << "peer " << process_->pid() << " never wrote " << what << "; it wrote:\n" << transcript();
    }
    void kill() {
        process_->sendSignal(SIGKILL);
        process_->waitForExit();
    }
    // Lines read so far, from the one after `from` (a line count) on.
    std::vector<std::string> linesFrom(size_t from) const {
        return std::vector<std::string>(lines_.begin() + ptrdiff_t(std::min(from, lines_.size())), lines_.end());
    }
    size_t lineCount() const { return lines_.size(); }
    // Everything read so far, and the peer's standard error (why it ended, when it did), for a
    // failure's message.
    std::string transcript() const {
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        const std::string errors = process_->errorText();
        if (!errors.empty()) all += "standard error:\n" + errors;
        return all;
    }

private:
    std::unique_ptr<ChildProcess> process_;
    std::vector<std::string> lines_;
    size_t checked_ = 0;
};

// Chunk indexes a set of lines reports: acknowledged ones, the ones resume ranges cover, the
// ones sent.
std::set<size_t> acknowledgedChunks(const std::vector<std::string>& lines) {
    std::set<size_t> chunks;
    for (const auto& line : lines) {
        auto w = words(line);
        if (w.size() != 5 || w[0] != "SENT" || w[1] != "chunkAck") continue;
        uint64_t contiguous = std::stoull(w[3]), bitmap = std::stoull(w[4]);
        size_t base = size_t(contiguous / kTransferChunkBytes);
        for (size_t i = 0; i < base; ++i) chunks.insert(i);
        for (size_t i = 0; i < 64; ++i)
            if ((bitmap >> i) & 1) chunks.insert(base + i);
    }
    return chunks;
}

std::set<size_t> coveredChunks(const std::vector<std::string>& lines, bool& sawLast) {
    std::set<size_t> chunks;
    for (const auto& line : lines) {
        auto w = words(line);
        if (w.size() < 5 || w[0] != "SENT" || w[1] != "resume") continue;
        uint64_t contiguous = std::stoull(w[3]);
        std::string hex = w.size() == 6 ? w[4] : "";
        size_t prefix = contiguous == kChunks * kTransferChunkBytes ? kChunks : size_t(contiguous / kTransferChunkBytes);
        for (size_t i = 0; i < prefix; ++i) chunks.insert(i);
        auto bitmap = decodeHexSubstring(hex).value_or(ZVBytes{});
        for (size_t i = 0; i < bitmap.size() * 8; ++i)
            if ((bitmap[i / 8] >> (i % 8)) & 1) chunks.insert(prefix + i);
        sawLast = sawLast || w.back() == "2";
    }
    return chunks;
}

std::vector<size_t> sentChunks(const std::vector<std::string>& lines) {
    std::vector<size_t> chunks;
    for (const auto& line : lines) {
        auto w = words(line);
        if (w.size() == 4 && w[0] == "SENT" && w[1] == "chunk") chunks.push_back(size_t(std::stoull(w[3]) / kTransferChunkBytes));
    }
    return chunks;
}

class TransferKill : public ::testing::Test {
protected:
    TransferKill() {
        fs::create_directories(hostHome());
        fs::create_directories(controllerHome());
        fs::create_directories(destination());
        writeRandomFile(source(), kChunks * kTransferChunkBytes, 21);
        key_ = hexStringFromData(platform::secureRandomBytes(32));
    }
    std::string hostHome() const { return folder_ / "host"; }
    std::string controllerHome() const { return folder_ / "controller"; }
    std::string source() const { return controllerHome() + "/big.bin"; }
    std::string destination() const { return hostHome() + "/Incoming"; }
    std::unique_ptr<Peer> receiver(int epoch, std::vector<std::string> extra = {}) {
        return std::make_unique<Peer>(true, hostHome(), key_, hostPort_, controllerPort_, epoch, std::move(extra));
    }
    std::unique_ptr<Peer> sender(int epoch) {
        return std::make_unique<Peer>(false, controllerHome(), key_, controllerPort_, hostPort_, epoch);
    }
    // After the restart the receiver covers every chunk it had acknowledged, the sender sends each
    // chunk the receiver did not hold exactly once, and none it held.
    static void expectOnlyTheRestResent(const std::vector<std::string>& receiverLines,
                                        const std::vector<std::string>& senderLines,
                                        const std::set<size_t>& acknowledged) {
        bool last = false;
        const auto covered = coveredChunks(receiverLines, last);
        EXPECT_TRUE(last);
        for (size_t chunk : acknowledged) EXPECT_TRUE(covered.count(chunk)) << chunk;
        auto resent = sentChunks(senderLines);
        std::set<size_t> resentOnce(resent.begin(), resent.end());
        EXPECT_EQ(resentOnce.size(), resent.size());
        for (size_t chunk = 0; chunk < kChunks; ++chunk) EXPECT_NE(covered.count(chunk), resentOnce.count(chunk)) << chunk;
    }
    void checkArrived() {
        EXPECT_EQ(sha256Hex(destination() + "/big.bin"), sha256Hex(source()));
        std::vector<std::string> left;
        std::string staging = hostHome() + "/.cache/Corvessa/transfers";
        for (const auto& entry : fs::directory_iterator(staging)) {
            std::string name = entry.path().filename();
            if (name != "resume" && name.rfind(".zelvane-retired-", 0) != 0) left.push_back(name);
        }
        EXPECT_TRUE(left.empty());
        EXPECT_TRUE(transactionFoldersBelow(destination()).empty());
    }

    // A small file system over `path` for the test's length (unmounted when the fixture goes).
    bool mountSmallFileSystem(const std::string& path) {
        if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=8m") != 0) return false;
        mounted_.push_back(path);
        return true;
    }
    static void fillUp(const std::string& file) {
        std::ofstream filler(file, std::ios::binary);
        std::string block(65536, 'f');
        while (filler.write(block.data(), std::streamsize(block.size()))) {
        }
    }
    // A transfer the receiver holds after a few chunks, so the disk can fill while it travels.
    // Both sides started for the first time, the receiver with its options, and the file
    // offered; the sender's OFFERED line.
    void startOffer(std::unique_ptr<Peer>& host, std::unique_ptr<Peer>& controller,
                    std::vector<std::string> receiverOptions, std::string& offered) {
        host = receiver(1, std::move(receiverOptions));
        controller = sender(1);
        ASSERT_TRUE(host->waitForLine("RESTORED"));
        ASSERT_TRUE(controller->waitForLine("RESTORED"));
        controller->write("offer " + source() + " " + destination());
        auto line = controller->waitForLine("OFFERED");
        ASSERT_TRUE(line);
        offered = *line;
    }
    // The receiver holds on after acknowledging four chunks.
    void startHeldTransfer(std::unique_ptr<Peer>& host, std::unique_ptr<Peer>& controller) {
        std::string offered;
        ASSERT_NO_FATAL_FAILURE(startOffer(host, controller, {"--hold-after", "4"}, offered));
        ASSERT_TRUE(host->waitForLine("HOLDING"));
        // A chunk handed over may still wait in the receiver's work queue (a busy machine): the
        // four are acknowledged once their work is done.
        auto fourAcknowledged = [&](const std::string&) { return acknowledgedChunks(host->linesFrom(0)).size() >= 4; };
        if (!fourAcknowledged("")) {
            ASSERT_TRUE(host->waitFor(fourAcknowledged)) << host->transcript();
        }
    }
    // The file replaces big.bin: the controller's parent says replace, and the receiver blocks
    // while it installs.
    void startReplaceBlockedAtInstall(std::unique_ptr<Peer>& host, std::unique_ptr<Peer>& controller) {
        std::string offered;
        ASSERT_NO_FATAL_FAILURE(startOffer(host, controller, {"--block-at", "install"}, offered));
        ASSERT_TRUE(
            controller->waitFor([](const std::string& line) { return line.find("file-conflict") != std::string::npos; }));
        controller->write("ZV_FILE_CONTROL conflict " + words(offered)[1] + " 0 1 0");
        ASSERT_TRUE(host->waitForLine("BLOCKED"));
    }
    // After the receiver was killed the link is back: the sender parks and restores first, then
    // the receiver starts again, and both finish the transfer. The sender's line count once it
    // restored.
    void finishWithTheReceiverRestarted(std::unique_ptr<Peer>& host, std::unique_ptr<Peer>& controller,
                                        size_t& afterRestore) {
        controller->write("reconnect");
        ASSERT_TRUE(controller->waitForLine("RESTORED"));
        afterRestore = controller->lineCount();
        host = receiver(2);
        ASSERT_TRUE(host->waitForCompleted());
        ASSERT_TRUE(controller->waitForCompleted());
    }
    static bool failedEvent(const std::string& line) {
        return line.rfind("ZV_EVENT ", 0) == 0 && line.find("\"state\":9,") != std::string::npos;
    }
    ~TransferKill() override {
        for (const auto& path : mounted_) ::umount2(path.c_str(), MNT_DETACH);
    }

    std::vector<std::string> mounted_;
    TemporaryFolder folder_;
    std::string key_;
    uint16_t hostPort_ = freeUdpPort();
    uint16_t controllerPort_ = freeUdpPort();
};

TEST_F(TransferKill, TheReceiverKilledResumesFromWhatItAcknowledged) {
    std::unique_ptr<Peer> host, controller;
    ASSERT_NO_FATAL_FAILURE(startHeldTransfer(host, controller));
    const auto acknowledged = acknowledgedChunks(host->linesFrom(0));
    ASSERT_GE(acknowledged.size(), 4u);
    host->kill();

    size_t afterRestore = 0;
    ASSERT_NO_FATAL_FAILURE(finishWithTheReceiverRestarted(host, controller, afterRestore));

    expectOnlyTheRestResent(host->linesFrom(0), controller->linesFrom(afterRestore), acknowledged);
    checkArrived();
}

TEST_F(TransferKill, AReceiverWhoseRecordHasTheFormerFormatResumes) {
    // Killed while its progress stands as records stood before progress logs (the whole
    // checkpoint in its one file, nothing beside it), the receiver comes back from that record,
    // holds what it acknowledged and completes the file byte for byte.
    std::unique_ptr<Peer> host, controller;
    ASSERT_NO_FATAL_FAILURE(startHeldTransfer(host, controller));
    const auto acknowledged = acknowledgedChunks(host->linesFrom(0));
    ASSERT_GE(acknowledged.size(), 4u);
    host->kill();

    const std::string resume = hostHome() + "/.cache/Corvessa/transfers/resume";
    auto journal = ZVMacTransferJournal::create(resume, hostHome() + "/.local/share/corvessa/transfer-journal.key");
    auto records = journal->listRecords(kControllerPeerName);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].deltas.empty());
    const ZVBytes whole = applyJournalDeltas(records[0].plaintext, records[0].deltas);
    ASSERT_TRUE(journal->writeRecord(kControllerPeerName, records[0].transferID, whole));
    for (const auto& entry : fs::directory_iterator(resume))
        if (entry.path().extension() == ".zvl") fs::remove(entry.path());
    records = journal->listRecords(kControllerPeerName);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].deltas.empty());
    auto stored = decodeJournalTransfer(records[0].plaintext);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->entries.size(), 1u);
    auto flags = chunkFlagsFromBitmap(stored->entries[0].chunks, kChunks);
    ASSERT_TRUE(flags);
    for (size_t chunk : acknowledged) EXPECT_TRUE((*flags)[chunk]) << chunk;

    size_t afterRestore = 0;
    ASSERT_NO_FATAL_FAILURE(finishWithTheReceiverRestarted(host, controller, afterRestore));
    expectOnlyTheRestResent(host->linesFrom(0), controller->linesFrom(afterRestore), acknowledged);
    checkArrived();
}

TEST_F(TransferKill, TheSenderKilledResumesFromWhatTheReceiverHolds) {
    std::unique_ptr<Peer> host, controller;
    ASSERT_NO_FATAL_FAILURE(startHeldTransfer(host, controller));
    const auto acknowledged = acknowledgedChunks(host->linesFrom(0));
    controller->kill();

    // The sender starts again and restores; then the receiver learns the link is back, and only
    // after that takes chunks again. Whatever the killed sender had put on the old link (up to
    // every chunk, refused and kept by the link) goes with it, so the receiver holds exactly what
    // it took and a resume is always needed, however far the sender got before it died.
    controller = sender(2);
    ASSERT_TRUE(controller->waitForLine("RESTORED"));
    const size_t afterRestore = controller->lineCount();
    const size_t hostMark = host->lineCount();
    host->write("reconnect");
    host->write("release");
    ASSERT_TRUE(host->waitForCompleted());
    ASSERT_TRUE(controller->waitForCompleted());

    SCOPED_TRACE("receiver:\n" + host->transcript() + "sender:\n" + controller->transcript());
    expectOnlyTheRestResent(host->linesFrom(hostMark), controller->linesFrom(afterRestore), acknowledged);
    checkArrived();
}

TEST_F(TransferKill, KilledBetweenTheStagedFlushAndItsCheckpointOnlyThatChunkComesAgain) {
    // Chunk 4's bytes are on disk, its checkpoint is not: it was never acknowledged, so it is
    // sent again, and nothing that was recorded is.
    std::unique_ptr<Peer> host, controller;
    std::string offered;
    ASSERT_NO_FATAL_FAILURE(startOffer(host, controller, {"--die-before-record", "chunk:0:4"}, offered));
    ASSERT_TRUE(host->waitForLine("DYING"));
    host->kill();
    const auto acknowledged = acknowledgedChunks(host->linesFrom(0));
    EXPECT_EQ(acknowledged.count(4), 0u);

    size_t afterRestore = 0;
    ASSERT_NO_FATAL_FAILURE(finishWithTheReceiverRestarted(host, controller, afterRestore));

    expectOnlyTheRestResent(host->linesFrom(0), controller->linesFrom(afterRestore), acknowledged);
    const auto resent = sentChunks(controller->linesFrom(afterRestore));
    EXPECT_NE(std::find(resent.begin(), resent.end(), size_t(4)), resent.end());
    checkArrived();
}

TEST_F(TransferKill, KilledInsideTheCommitTheReceiverRollsBackAndCommitsAfresh) {
    writeFile(destination() + "/big.bin", "the original");
    std::unique_ptr<Peer> host, controller;
    // The original is in the way.
    ASSERT_NO_FATAL_FAILURE(startReplaceBlockedAtInstall(host, controller));
    // By now the original was moved aside for the replacement.
    EXPECT_FALSE(fs::exists(destination() + "/big.bin"));
    host->kill();

    size_t afterRestore = 0;
    ASSERT_NO_FATAL_FAILURE(finishWithTheReceiverRestarted(host, controller, afterRestore));
    auto lines = host->linesFrom(0);
    auto restore = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("BOUNDARY restore", 0) == 0; });
    ASSERT_NE(restore, lines.end());
    EXPECT_NE(std::find_if(restore, lines.end(), [](const std::string& l) { return l.rfind("BOUNDARY install", 0) == 0; }),
              lines.end());
    checkArrived();
}

// The number a "file-progress" line gives a member ("completed", "total"), or none.
std::optional<uint64_t> progressFigure(const std::string& line, const std::string& member) {
    const std::string key = "\"" + member + "\":";
    size_t at = line.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(line.substr(at + key.size()));
}

// The receiver dies at a step of its verification (its checkpoint not written) and starts again:
// the sender sends again what the receiver's ranges leave out, and its last report of the
// completed transfer counts every byte of its files, tails shorter than a chunk included.
class TransferKillWhileVerifying : public TransferKill, public ::testing::WithParamInterface<const char*> {};

TEST_P(TransferKillWhileVerifying, TheSendersLastReportCountsEveryByte) {
    const std::string folder = controllerHome() + "/set";
    fs::create_directories(folder);
    writeRandomFile(folder + "/a.bin", 3 * kTransferChunkBytes + 89'088, 31);
    writeRandomFile(folder + "/b.bin", kTransferChunkBytes + 7, 32);
    writeRandomFile(folder + "/c.bin", 1000, 33);
    std::unique_ptr<Peer> host = receiver(1, {"--die-before-record", GetParam()});
    std::unique_ptr<Peer> controller = sender(1);
    ASSERT_TRUE(host->waitForLine("RESTORED"));
    ASSERT_TRUE(controller->waitForLine("RESTORED"));
    controller->write("offer " + folder + " " + destination());
    ASSERT_TRUE(controller->waitForLine("OFFERED"));
    ASSERT_TRUE(host->waitForLine("DYING"));
    host->kill();

    size_t afterRestore = 0;
    ASSERT_NO_FATAL_FAILURE(finishWithTheReceiverRestarted(host, controller, afterRestore));
    std::string last;
    for (const auto& line : controller->linesFrom(0))
        if (line.find("\"file-progress\"") != std::string::npos) last = line;
    SCOPED_TRACE("sender:\n" + controller->transcript());
    ASSERT_NE(last.find("\"state\":7,"), std::string::npos);
    EXPECT_EQ(progressFigure(last, "total"), 4 * kTransferChunkBytes + 89'088 + 7 + 1000);
    EXPECT_EQ(progressFigure(last, "completed"), progressFigure(last, "total"));
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        EXPECT_EQ(sha256Hex(destination() + "/set/" + name), sha256Hex(folder + "/" + name)) << name;
}

// Steps the receiver writes while it verifies: before hashing what it staged, and after.
INSTANTIATE_TEST_SUITE_P(Steps, TransferKillWhileVerifying, ::testing::Values("verify", "commit-intent"));

// The destination's file system fills up while the file travels: the commit fails once, the
// sender hears why, the parent sees the end, and nothing is left behind once space returns.
TEST_F(TransferKill, AFullDestinationRefusesTheTransferOnce) {
    if (!mountSmallFileSystem(destination()))
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    std::unique_ptr<Peer> host, controller;
    ASSERT_NO_FATAL_FAILURE(startHeldTransfer(host, controller));
    // Something else takes the space that was free when the offer was accepted.
    fillUp(destination() + "/filler");
    host->write("release");

    // Only the four chunks taken before the hold were written while the disk had room. The held
    // ones come again when the sender repeats them, which a loaded machine may take long for.
    ASSERT_TRUE(host->waitFor(failedEvent, 180s))
        << "receiver:\n" << host->transcript() << "sender:\n" << controller->transcript();
    ASSERT_TRUE(controller->waitFor(failedEvent, 180s)) << "sender:\n" << controller->transcript();
    const size_t ended = host->lineCount();
    // Nothing is tried again: no more progress comes once the transfer ended.
    EXPECT_FALSE(host->waitFor([](const std::string& line) { return line.find("file-progress") != std::string::npos; },
                               3s));
    std::vector<std::string> progress;
    for (const auto& line : host->linesFrom(0))
        if (line.find("file-progress") != std::string::npos) progress.push_back(line);
    EXPECT_EQ(host->lineCount(), ended);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(failedEvent(progress.back()));
    EXPECT_NE(progress.back().find("\"error\":28"), std::string::npos) << progress.back();
    EXPECT_EQ(std::count_if(progress.begin(), progress.end(), failedEvent), 1);

    fs::remove(destination() + "/filler");
    EXPECT_TRUE(transactionFoldersBelow(destination()).empty());
    EXPECT_FALSE(fs::exists(destination() + "/big.bin"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(hostHome() + "/.cache/Corvessa/transfers")) {
        std::string name = entry.path().filename();
        if (name != "resume" && name.rfind(".zelvane-retired-", 0) != 0) left.push_back(name);
    }
    EXPECT_TRUE(left.empty());
}

// The receiver's home fills up while the file travels: the staged data cannot be written, nor
// the checkpoint of the failure, yet the sender hears the refusal and the parent sees the end;
// once space returns, the next start removes what the transfer left.
TEST_F(TransferKill, AFullHomeStillEndsTheTransferForTheParent) {
    if (!mountSmallFileSystem(hostHome()))
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    fs::create_directories(destination());
    std::unique_ptr<Peer> host, controller;
    ASSERT_NO_FATAL_FAILURE(startHeldTransfer(host, controller));
    fillUp(hostHome() + "/filler");
    host->write("release");

    ASSERT_TRUE(host->waitFor(failedEvent));
    ASSERT_TRUE(controller->waitFor(failedEvent));
    EXPECT_FALSE(fs::exists(destination() + "/big.bin"));

    // Space returns and the receiver starts again: what the ended transfer left goes.
    host->kill();
    fs::remove(hostHome() + "/filler");
    controller->write("reconnect");
    ASSERT_TRUE(controller->waitForLine("RESTORED"));
    host = receiver(2);
    ASSERT_TRUE(host->waitForLine("RESTORED"));
    EXPECT_FALSE(host->waitFor([](const std::string& line) { return line.find("file-progress") != std::string::npos; },
                               3s));
    const std::string transfers = hostHome() + "/.cache/Corvessa/transfers";
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(transfers)) {
        std::string name = entry.path().filename();
        // The retirement's own state file is bookkeeping of the folder, not of the transfer.
        if (!entry.is_directory() && entry.path().string().find("/.zelvane-retired-") == std::string::npos &&
            !(name.rfind("retirement-", 0) == 0 && entry.path().extension() == ".zvret"))
            left.push_back(entry.path().string().substr(transfers.size()));
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left) << ::testing::PrintToString(host->linesFrom(0));
    EXPECT_FALSE(fs::exists(destination() + "/big.bin"));
}

// A replace killed while it installs, and the receiver started again for another peer: the
// original comes back at start with its bytes and its inode, before any transfer of that peer.
TEST_F(TransferKill, AnOriginalHiddenByAnInterruptedReplaceComesBackForAnotherPeer) {
    writeFile(destination() + "/big.bin", "the original");
    struct stat original {};
    ASSERT_EQ(::stat((destination() + "/big.bin").c_str(), &original), 0);
    std::unique_ptr<Peer> host, controller;
    ASSERT_NO_FATAL_FAILURE(startReplaceBlockedAtInstall(host, controller));
    ASSERT_FALSE(fs::exists(destination() + "/big.bin"));
    host->kill();
    controller->kill();

    host = receiver(2, {"--peer", "another-controller"});
    ASSERT_TRUE(host->waitForLine("RESTORED"));
    EXPECT_EQ(readFile(destination() + "/big.bin"), "the original");
    struct stat back {};
    ASSERT_EQ(::stat((destination() + "/big.bin").c_str(), &back), 0);
    EXPECT_EQ(back.st_ino, original.st_ino);
    EXPECT_TRUE(transactionFoldersBelow(destination()).empty());
}

}  // namespace
}  // namespace corvessa
