#include "support/NetworkNamespace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace corvessa::testing {

namespace {

bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string nextName() {
    static std::atomic<int> counter{0};
    return "cvt" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
}

}  // namespace

std::string NetworkNamespace::unavailableReason() {
    if (::geteuid() != 0) return "network namespace tests need root";
    auto probe = create();
    if (!probe) return "network namespaces cannot be made here (ip netns add failed)";
    return "";
}

std::unique_ptr<NetworkNamespace> NetworkNamespace::create() {
    if (::geteuid() != 0) return nullptr;
    std::string name = nextName();
    if (!shell("ip netns add " + name)) return nullptr;
    std::unique_ptr<NetworkNamespace> created(new NetworkNamespace(name));
    if (!created->exec("ip link set lo up")) return nullptr;
    return created;
}

NetworkNamespace::~NetworkNamespace() { shell("ip netns del " + name_); }

bool NetworkNamespace::exec(const std::string& command) const {
    return shell("ip netns exec " + name_ + " sh -c '" + command + "'");
}

std::optional<std::string> NetworkNamespace::output(const std::string& command) const {
    FILE* pipe = ::popen(("ip netns exec " + name_ + " sh -c '" + command + "' 2>/dev/null").c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    if (::pclose(pipe) != 0) return std::nullopt;
    return text;
}

void NetworkNamespace::run(const std::function<void()>& work) const {
    std::exception_ptr failure;
    bool entered = false;
    std::thread thread([&] {
        int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (!entered) return;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (!entered) throw std::runtime_error("cannot enter network namespace " + name_);
    if (failure) std::rethrow_exception(failure);
}

bool NetworkNamespace::link(const NetworkNamespace& a, const std::string& aName, const NetworkNamespace& b,
                            const std::string& bName) {
    // Made inside the first namespace, so the machine's own namespace never sees either end.
    return a.exec("ip link add " + aName + " type veth peer name " + bName + " netns " + b.name()) &&
           a.exec("ip link set " + aName + " up") && b.exec("ip link set " + bName + " up");
}

}  // namespace corvessa::testing
