#include "support/FreeUdpPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <mutex>
#include <random>
#include <set>

namespace corvessa::testing {

namespace {

bool bindsOnLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// Other test processes draw from the same range, and a port stays unbound between the draw and
// the program's bind, or while a killed peer is restarted on it. A name in the abstract socket
// namespace, held until this process ends (the kernel lets it go even on a crash), reserves the
// port against every other process that draws here.
bool reserveAcrossProcesses(uint16_t port) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "corvessa-test-udp-port-" + std::to_string(port);
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
    auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open for the process's life
}

}  // namespace

uint16_t freeUdpPort() {
    // Drawn below the kernel's ephemeral range, so a socket another test binds to port 0 while
    // this one's program is starting cannot take it; never the same port twice in one process,
    // nor one that another test process holds.
    static std::mutex lock;
    static std::set<uint16_t> given;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard<std::mutex> guard(lock);
    std::uniform_int_distribution<int> pick(20000, 32767);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto port = uint16_t(pick(random));
        if (!given.contains(port) && bindsOnLoopback(port) && reserveAcrossProcesses(port)) {
            given.insert(port);
            return port;
        }
    }
    return 0;
}

}  // namespace corvessa::testing
