#include "UdpSocketCounters.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// One socket's line in /proc/net/udp or udp6: local address "ADDR:PORT" (hex), inode, drops.
std::optional<UdpSocketCounters> findInTable(const char* path, uint16_t port) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, references,
            pointer, drops;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
              inode >> references >> pointer >> drops)) {
            continue;
        }
        size_t colon = local.rfind(':');
        if (colon == std::string::npos || std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        UdpSocketCounters counters;
        counters.inode = std::strtoull(inode.c_str(), nullptr, 10);
        counters.drops = std::strtoull(drops.c_str(), nullptr, 10);
        return counters;
    }
    return std::nullopt;
}

}  // namespace

std::optional<UdpSocketCounters> UdpSocketCounters::forPort(uint16_t port) {
    auto counters = findInTable("/proc/net/udp", port);
    if (!counters) counters = findInTable("/proc/net/udp6", port);
    if (!counters) return std::nullopt;
    const std::string wanted = "socket:[" + std::to_string(counters->inode) + "]";
    if (DIR* descriptors = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(descriptors)) {
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            char target[64] = {};
            ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            if (length <= 0 || wanted != std::string(target, size_t(length))) continue;
            counters->descriptor = std::atoi(entry->d_name);
            socklen_t size = sizeof counters->receiveBufferBytes;
            ::getsockopt(counters->descriptor, SOL_SOCKET, SO_RCVBUF, &counters->receiveBufferBytes, &size);
            break;
        }
        ::closedir(descriptors);
    }
    return counters;
}

int UdpSocketCounters::receiveBufferLimit() {
    std::ifstream limit("/proc/sys/net/core/rmem_max");
    int bytes = 0;
    limit >> bytes;
    return bytes;
}
