// The free space an incoming transfer is accepted against. Each accepted transfer reserves what
// it still has to write, per volume (twice on the volume that holds both its staging and its
// destination: into staging, then by the commit), until it leaves the registry; a new one is
// checked against the free space less what the others still reserve, so two offers that each
// fit alone, but not together, are not both accepted to fail at the disk.
#include <sys/stat.h>

#include "files/transfer/ZVMacFileBridge.h"

namespace corvessa {

namespace {

bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// Up from the path until something exists there (or less than two characters are left).
std::string nearestExisting(std::string path) {
    while (!exists(path) && path.size() >= 2) {
        size_t slash = path.rfind('/');
        path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    }
    return path;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

bool ZVMacFileBridge::reserveSpaceForTransfer(const Session& session, uint64_t bytes) {
    const std::string key = transferRegistryKey(session.peerIdentity, session.sessionEpoch, session.id);
    const std::string destination = nearestExisting(session.destination);
    const std::string staging = nearestExisting(stagingRoot_);
    struct stat destinationStatus {}, stagingStatus {};
    const bool known = ::stat(destination.c_str(), &destinationStatus) == 0 && ::stat(staging.c_str(), &stagingStatus) == 0;
    struct Volume {
        std::string path;
        uint64_t device;
        uint64_t times;
    };
    std::vector<Volume> volumes;
    if (known && destinationStatus.st_dev == stagingStatus.st_dev) {
        volumes.push_back({destination, uint64_t(destinationStatus.st_dev), 2});
    } else {
        volumes.push_back({destination, uint64_t(destinationStatus.st_dev), 1});
        volumes.push_back({staging, uint64_t(stagingStatus.st_dev), 1});
    }
    // What is already written takes its room from the free space itself.
    auto remaining = [](uint64_t total, uint64_t written) { return total > written ? total - written : 0; };

    std::vector<std::string> others;
    {
        std::lock_guard<std::mutex> guard(spaceLock_);
        // Transfers that ended give their room back.
        std::erase_if(spaceReservations_, [&](const auto& reservation) {
            return reservation.first != key && !transfers.contains(reservation.first);
        });
        for (const auto& reservation : spaceReservations_)
            if (reservation.first != key) others.push_back(reservation.first);
    }
    std::map<std::string, uint64_t> written;
    for (const auto& other : others) {
        auto live = transfers.lookup(other);
        if (!live || !*live) continue;
        std::lock_guard<std::recursive_mutex> guard(manifestLock_);
        written[other] = (*live)->receivedBytes();
    }

    std::lock_guard<std::mutex> guard(spaceLock_);
    const uint64_t own = remaining(bytes, session.receivedBytes());
    for (const auto& volume : volumes) {
        const uint64_t needed = volume.times == 2 ? saturatingAdd(own, own) : own;
        if (needed == 0) continue;
        uint64_t reserved = 0;
        for (const auto& [other, reservation] : spaceReservations_) {
            if (other == key) continue;
            const uint64_t left = remaining(reservation.bytes, written[other]);
            for (const auto& [device, times] : reservation.volumes)
                if (known && device == volume.device) reserved = saturatingAdd(reserved, times == 2 ? saturatingAdd(left, left) : left);
        }
        auto available = availableCapacity_(volume.path);
        if (available && (*available < reserved || *available - reserved < needed)) return false;
    }
    SpaceReservation reservation{bytes, {}};
    if (known)
        for (const auto& volume : volumes) reservation.volumes.emplace_back(volume.device, volume.times);
    spaceReservations_[key] = std::move(reservation);
    return true;
}

}  // namespace corvessa
