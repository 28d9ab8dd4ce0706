#pragma once
// While the guest's microphone plays into the virtual cable the host makes the cable's input the
// system's default input, and gives the default back afterwards. Because the host can be killed
// while the default is switched, the switch is a lease: before touching the system setting the
// device that was the default is journalled in a small binary property list, and the next start
// restores it from there. A user who changes the default input meanwhile wins.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

// The outcome of every lease operation.
enum class ZVDefaultMicrophoneStatus : uint8_t {
    none = 0,            // nothing was done (not reported)
    active = 1,          // the cable is the default input under a lease
    restored = 2,        // the original default input is back
    unavailable = 3,     // no cable input device, or no current default input
    userOverridden = 4,  // the user changed the default, or the original was gone and another was chosen
    failed = 5,          // journal or system call failed, or the journal exists but cannot be read
};

// "active", "restored", "user-overridden", or "unavailable" for 3, 5 and anything else; none for 0.
std::optional<std::string> defaultMicrophonePublicText(ZVDefaultMicrophoneStatus status);

struct ZVDefaultMicrophoneLeaseRecord {
    int64_t version = 1;
    std::string targetUID;    // the cable's input device made the default
    std::string originalUID;  // the default input before the switch

    // Version 1, both UIDs non-empty, at most 1024 bytes of UTF-8 without control characters.
    bool isValid() const;
    // The binary property list with the keys "version", "targetUID" and "originalUID"; throws
    // platform::PropertyListError when it cannot be encoded.
    std::vector<uint8_t> encode() const;
    // Needs all three keys with their types; none otherwise (validity is not checked here).
    static std::optional<ZVDefaultMicrophoneLeaseRecord> decode(std::span<const uint8_t> bytes);

    friend bool operator==(const ZVDefaultMicrophoneLeaseRecord&, const ZVDefaultMicrophoneLeaseRecord&) = default;
};

// The five operations on the system's input devices a lease needs.
struct ZVDefaultMicrophoneSystemOps {
    std::function<std::optional<std::string>()> findCableUID;
    std::function<std::optional<std::string>()> currentDefaultUID;
    std::function<bool(const std::string& uid)> setDefaultUID;
    std::function<bool(const std::string& uid)> endpointAvailable;
    std::function<std::optional<std::string>(const std::string& excludedUID)> findFallbackUID;

    // The host's own: the sound server's input devices, listed as the controller's catalogue
    // lists them (monitors are not input devices).
    static ZVDefaultMicrophoneSystemOps system();
};

// "corvessa/device/default-microphone-lease.plist" in the application support folder, else in
// the home folder; empty when neither can be found.
std::string defaultMicrophoneLeaseURL();

// What the session controller uses of a lease.
class ZVDefaultMicrophoneLeasing {
public:
    virtual ~ZVDefaultMicrophoneLeasing() = default;
    virtual ZVDefaultMicrophoneStatus activate() = 0;
    virtual ZVDefaultMicrophoneStatus restore() = 0;
    virtual bool isDefaultStillTarget() = 0;
    virtual bool hasOutstandingLease() = 0;
};

class ZVDefaultMicrophoneLease final : public ZVDefaultMicrophoneLeasing {
public:
    static constexpr size_t kJournalLimit = 8192;

    ZVDefaultMicrophoneLease(ZVDefaultMicrophoneSystemOps ops, std::string journalURL);

    // 1, 3 or 5.
    ZVDefaultMicrophoneStatus activate() override;
    // 0, 2, 4 or 5.
    ZVDefaultMicrophoneStatus restore() override;
    // Start-up recovery from the journal: the restore's status when a record was read, 5 when
    // the journal exists but cannot be read, else 0.
    ZVDefaultMicrophoneStatus recover();
    bool isDefaultStillTarget() override;
    // A record is held, or the journal file exists.
    bool hasOutstandingLease() override;

    const std::string& journalURL() const { return journalURL_; }

private:
    // Under lock_.
    std::optional<ZVDefaultMicrophoneLeaseRecord> readJournal() const;
    bool writeJournal(const ZVDefaultMicrophoneLeaseRecord& record) const;
    bool removeJournal() const;
    bool journalExists() const;
    ZVDefaultMicrophoneStatus restoreLocked();

    std::mutex lock_;
    const ZVDefaultMicrophoneSystemOps ops_;
    const std::string journalURL_;
    std::optional<ZVDefaultMicrophoneLeaseRecord> record_;
};

}  // namespace corvessa
