#include "support/FreeUdpPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace

uint16_t freeUdpPort() {
    // Drawn below the kernel's ephemeral range, so a socket another test binds to port 0 while
    // this one's program is starting cannot take it; never the same port twice in one process.
    static std::mutex lock;
    static std::set<uint16_t> given;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard<std::mutex> guard(lock);
    std::uniform_int_distribution<int> pick(20000, 32767);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto port = uint16_t(pick(random));
        if (!given.contains(port) && bindsOnLoopback(port)) {
            given.insert(port);
            return port;
        }
    }
    return 0;
}

}  // namespace corvessa::testing
