#pragma once
// What the end-to-end tests need around the parent stand-in (tools/corvessa-session): a shell
// command's output and status, and a folder per side so each program has a HOME and TMPDIR of
// its own (and a SHARED folder both sides' scripts can see).
#include <filesystem>
#include <string>
#include <vector>

namespace corvessa::testing {

// Output and exit status of a shell command (-1 when it did not end normally).
// With echo, the output is also written to standard error as it comes, so that a session the
// test runner kills for taking too long still shows how far it got.
std::string runCommand(const std::string& command, int& status, bool echo = false);

class PrivateSessionFolders {
public:
    // Made below /tmp as corvessa-<name>-XXXXXX, with host/ and client/ each holding home/ and tmp/.
    explicit PrivateSessionFolders(const std::string& name);
    ~PrivateSessionFolders();
    PrivateSessionFolders(const PrivateSessionFolders&) = delete;
    PrivateSessionFolders& operator=(const PrivateSessionFolders&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // Left in place when the fixture goes, for a person to look at after a failure.
    void keep() { keep_ = true; }
    // The stand-in's options for one side ("host" or "client"): its DISPLAY, HOME, TMPDIR and
    // SHARED, then each NAME=value of `extra`.
    std::string options(const std::string& who, const std::string& display,
                        const std::vector<std::string>& extra = {}) const;

private:
    std::filesystem::path root_;
    bool keep_ = false;
};

// Runs a session of the parent stand-in (a command from standInCommand). Its output is written
// to standard error as it comes, so that a session the test runner stops for taking too long
// still shows how far it got. After a failure the folders are kept, with the whole output in
// stand-in.log among them, and the returned output ends by naming that file.
std::string runKeptSession(const std::string& command, PrivateSessionFolders& folders, int& status);

// The parent stand-in's command running a script of tests/tools/sessions (or the one at an
// absolute path) between the real programs: the host on hostDisplay and the controller on controllerDisplay (drawing in software),
// each with its own folders and the NAME=value lines of `env`; `extra` adds the stand-in's own
// options. Its output includes standard error; it reads nothing.
std::string standInCommand(const std::string& script, const std::string& extra, const PrivateSessionFolders& folders,
                           const std::string& hostDisplay, const std::string& controllerDisplay,
                           const std::vector<std::string>& env = {});

}  // namespace corvessa::testing
