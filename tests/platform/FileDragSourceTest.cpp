// Our own XDND drags on a private Xvfb, with the button held and released by XTEST (xdotool) as
// a person's would be: files dropped on a window whose drops are proxied to a target of ours,
// and a promised item written where a folder window's stand-in asks for it (XDS).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <X11/Xlib.h>

#include "platform/FileDragSource.h"
#include "platform/XdndDropTarget.h"
#include "support/XvfbServer.h"

namespace corvessa::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void xdotool(const std::string& arguments) {
    ASSERT_EQ(std::system(("xdotool " + arguments + " >/dev/null 2>&1").c_str()), 0) << arguments;
}

struct Window400 {
    Display* display = XOpenDisplay(nullptr);
    ::Window window = None;
    Window400() {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        window = XCreateWindow(display, DefaultRootWindow(display), 400, 0, 400, 600, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect, &attributes);
        XMapWindow(display, window);
        XSync(display, False);
    }
    ~Window400() { XCloseDisplay(display); }
};

TEST(FileDragSource, FilesGoWhereTheButtonIsReleasedOverATargetThatTakesThem) {
    auto xvfb = testing::XvfbServer::start(800, 600);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    fs::path folder = fs::temp_directory_path() / ("file-drag-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string file = folder / "a b.txt";
    std::ofstream(file) << "dragged";

    Window400 window;
    std::mutex lock;
    std::vector<std::string> dropped;
    auto target = XdndDropTarget::install(
        window.window, [](const std::vector<std::string>& paths, int, int) { return !paths.empty(); },
        [&](const std::vector<std::string>& paths, int, int) {
            std::lock_guard<std::mutex> guard(lock);
            dropped = paths;
            return true;
        });
    ASSERT_TRUE(target);
    auto source = makeX11FileDragSource();
    ASSERT_TRUE(source);

    struct Case {
        const char* what;
        bool pressed;   // the button is down when the drag begins
        int releaseX;   // where it goes up
        bool copied;
    };
    const std::vector<Case> cases = {
        {"released over the target", true, 600, true},
        {"released over the bare root", true, 200, false},
        {"the button already up", false, 600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dropped.clear();
        xdotool("mousemove 100 100");
        if (c.pressed) xdotool("mousedown 1");
        std::promise<bool> ended;
        ASSERT_TRUE(source->begin({file}, 100, 100, [&](bool copied) { ended.set_value(copied); }));
        if (c.pressed) {
            xdotool("mousemove 150 150");
            std::this_thread::sleep_for(300ms);
            xdotool("mousemove " + std::to_string(c.releaseX) + " 300");
            std::this_thread::sleep_for(300ms);
            xdotool("mousemove " + std::to_string(c.releaseX + 10) + " 310");
            std::this_thread::sleep_for(300ms);
            xdotool("mouseup 1");
        }
        auto result = ended.get_future();
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(result.get(), c.copied);
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(dropped, c.copied ? std::vector<std::string>{file} : std::vector<std::string>{});
    }
    fs::remove_all(folder);
}

TEST(FileDragSource, APromiseIsWrittenWhereTheFolderWindowAsksAndAnsweredSOrE) {
    auto xvfb = testing::XvfbServer::start(800, 600);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    fs::path folder = fs::temp_directory_path() / ("promise-drag-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "target");
    const std::string log = folder / "window.log";
    ASSERT_EQ(std::system((std::string(CORVESSA_XDND_WINDOW_BIN) + " --geometry 400x600+400+0 --title Folder --folder " +
                           (folder / "target").string() + " --seconds 120 > " + log + " 2>&1 &")
                              .c_str()),
              0);
    auto logText = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (int i = 0; i < 300 && logText().find("ready") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_NE(logText().find("ready"), std::string::npos);
    auto source = makeX11FilePromiseDragSource();
    ASSERT_TRUE(source);

    for (bool writes : {true, false}) {
        SCOPED_TRACE(writes ? "written" : "refused");
        const std::string name = writes ? "report.txt" : "other.txt";
        xdotool("mousemove 100 100 mousedown 1");
        std::promise<bool> ended;
        std::string asked;
        ASSERT_TRUE(source->begin(
            name,
            [&](const std::string& path, FilePromiseDragSource::Answer answer) {
                asked = path;
                if (writes) std::ofstream(path) << "promised";
                // The answer comes later, from another thread, as a fetch's does.
                std::thread([answer, writes] {
                    std::this_thread::sleep_for(200ms);
                    answer(writes);
                }).detach();
            },
            [&](bool written) { ended.set_value(written); }));
        xdotool("mousemove 600 300");
        std::this_thread::sleep_for(300ms);
        xdotool("mousemove 610 310");
        std::this_thread::sleep_for(300ms);
        xdotool("mouseup 1");
        auto result = ended.get_future();
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(result.get(), writes);
        EXPECT_EQ(asked, (folder / "target" / name).string());
        EXPECT_EQ(fs::exists(folder / "target" / name), writes);
        const std::string answer = writes ? "answer S" : "answer E";
        for (int i = 0; i < 100 && logText().find(answer) == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
        EXPECT_NE(logText().find(answer), std::string::npos) << logText();
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace corvessa::platform
