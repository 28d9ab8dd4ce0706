#pragma once
// Which clipboard session the file bridge's clipboard offers belong to. Offers of another
// session are never mixed with the current one's.
#include <mutex>
#include <optional>
#include <string>

namespace corvessa {

class ZVMacClipboardFileState {
public:
    // Switches to the session when its identifier differs; answers whether it switched.
    bool beginSession(const std::string& session);
    std::optional<std::string> session() const;

private:
    mutable std::mutex lock_;
    std::optional<std::string> session_;
    uint64_t revision_ = 0;
};

}  // namespace corvessa
