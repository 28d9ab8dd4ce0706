// The real host on a private Xvfb lets a drag's files out only while that drag is in progress:
// an X client offering files in XdndSelection, as a file manager does at the start of a local
// drag, is exported to the controller only after the guest pressed the primary button and
// before it let it go (or as it let it go). A request outside a drag gets no export, and a range
// asked for under its ID no byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <X11/Xlib.h>

#include "common/Hex.h"
#include "common/LittleEndian.h"
#include "files/transfer/FileServiceTestSupport.h"
#include "files/transfer/ZVFileMessage.h"
#include "support/FileTestController.h"
#include "support/XvfbServer.h"

using namespace corvessa;
using namespace corvessa::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The test's own view of the private display: the pointer's buttons and the drag's owner.
class DisplayProbe {
public:
    explicit DisplayProbe(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (display_) dragSelection_ = XInternAtom(display_, "XdndSelection", False);
    }
    ~DisplayProbe() {
        if (display_) XCloseDisplay(display_);
    }
    DisplayProbe(const DisplayProbe&) = delete;
    DisplayProbe& operator=(const DisplayProbe&) = delete;
    bool open() const { return display_ != nullptr; }
    bool primaryHeld() {
        ::Window root = None, child = None;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned int mask = 0;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &x, &y, &mask);
        return (mask & Button1Mask) != 0;
    }
    ::Window dragOwner() { return XGetSelectionOwner(display_, dragSelection_); }

private:
    Display* display_;
    Atom dragSelection_ = None;
};

ZVBytes primaryButton(bool pressed) {
    ZVBytes record(16, 0);
    storeLE32(record.data(), 2);
    storeLE32(record.data() + 4, 1);
    record[8] = pressed ? 1 : 0;
    return record;
}

}  // namespace

TEST(HostDragSelection, FilesLeaveOnlyDuringTheDrag) {
    auto x = XvfbServer::start(1280, 1024);
    if (!x) GTEST_SKIP() << "Xvfb is not available";
    DisplayProbe probe(x->display());
    ASSERT_TRUE(probe.open());
    TemporaryFolder folder;
    const fs::path home = folder / "home";
    fs::create_directories(home);
    const fs::path dragged = home / "dragged.txt";
    writeFile(dragged.string(), "only during the drag");

    FileTestController session("dragsel-", {{"HOME", home.string()},
                                            {"XDG_CONFIG_HOME", (home / ".config").string()},
                                            {"DISPLAY", x->display()}});
    auto key = session.configurePeer(std::string("3354:60:2"));
    ASSERT_TRUE(key && session.connect(*key) && session.admit());

    // A file manager's drag source takes XdndSelection offering the file.
    const std::string uriList = "file://" + dragged.string() + "\r\n";
    auto offerFile = [&] {
        const std::string command = "DISPLAY=" + x->display() + " " CORVESSA_SELECTION_OWNER_BIN
                                    " --selection XdndSelection --targets TARGETS,text/uri-list --lifetime 300 --text-hex " +
                                    hexStringFromData(ZVBytes(uriList.begin(), uriList.end()));
        return std::system(command.c_str()) == 0;
    };
    // The host's monitor publishes it (whether a drag is under way or not).
    auto published = [&] {
        return session.runUntil([&] { return session.host().waitForEvent("drag-selection-pasteboard", 50ms).has_value(); },
                                60s);
    };
    auto answers = [&](const ZVBytes& id, ZVFileMessageType type) {
        size_t n = 0;
        for (const auto& m : session.answersFor(id)) n += m.type == type;
        return n;
    };
    auto request = [&](uint8_t n) {
        const ZVBytes id(16, n);
        EXPECT_TRUE(session.send(reliabledata::fileTag,
                                 flaggedFileMessage(ZVFileMessageType::dragSelectionRequest, id,
                                                    Wire().u32(10).u32(10).u32(1), 0),
                                 ZVReliablePriority::control));
        EXPECT_TRUE(session.runUntil([&] { return !session.answersFor(id).empty(); }, 30s));
        return id;
    };
    // A request outside the drag is refused; a range asked under its ID brings nothing back.
    auto expectNothingLeaves = [&](const ZVBytes& id) {
        EXPECT_EQ(answers(id, ZVFileMessageType::dragExportCancel), 1u);
        EXPECT_EQ(answers(id, ZVFileMessageType::dragExportBegin), 0u);
        EXPECT_TRUE(session.send(reliabledata::fileTag,
                                 flaggedFileMessage(ZVFileMessageType::dragRangeRequest, id,
                                                    Wire().u64(1).u32(0).u32(20).u64(0), 0),
                                 ZVReliablePriority::control));
        session.run(2s);
        // A refusal comes as range data of no bytes.
        for (const auto& m : session.answersFor(id))
            EXPECT_FALSE(m.type == ZVFileMessageType::dragRangeData && m.payload.size() > 28) << "bytes went out";
    };
    auto sendButton = [&](bool pressed) {
        session.transport().sendApplicationDatagram(ZVPacketType::inputRecord, primaryButton(pressed));
        return session.runUntil([&] { return probe.primaryHeld() == pressed; }, 30s);
    };

    // 1. The selection taken with no press of the guest at all.
    ASSERT_TRUE(offerFile());
    ASSERT_TRUE(published());
    expectNothingLeaves(request(0x41));

    // 2. The guest presses: what was offered before the press is no drag of this gesture, and
    // the host leaves the selection with its owner (a drag the press began may own it already).
    const ::Window before = probe.dragOwner();
    ASSERT_NE(before, static_cast<::Window>(None));
    ASSERT_TRUE(sendButton(true));
    expectNothingLeaves(request(0x44));
    EXPECT_EQ(probe.dragOwner(), before);
    // Then a drag source takes it: the drag is in progress and its file goes out.
    ASSERT_TRUE(offerFile());
    ASSERT_TRUE(published());
    const ZVBytes during = request(0x42);
    EXPECT_EQ(answers(during, ZVFileMessageType::dragExportBegin), 1u);

    // 3. Released: the drag is over though its source still owns the selection. (A request
    // racing the release, as one sent when the pointer leaves the view does, is still answered.)
    ASSERT_TRUE(sendButton(false));
    session.run(1s);
    expectNothingLeaves(request(0x43));

    session.host().sendSignal(SIGTERM);
    EXPECT_EQ(session.host().waitForExit(), 0);
}
