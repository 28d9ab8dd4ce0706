#pragma once
// Network namespaces made by a test (needs root): veth pairs between them, addresses and
// nftables rules inside them, and code run on a thread that lives in one of them. Only the
// namespaces are touched; the machine's own interfaces never are. Each namespace is deleted
// with its object.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvessa::testing {

class NetworkNamespace {
public:
    // Why namespaces cannot be used here, or empty when they can (root, "ip netns" works).
    static std::string unavailableReason();
    // A fresh namespace with its loopback up; null when it cannot be made.
    static std::unique_ptr<NetworkNamespace> create();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    const std::string& name() const { return name_; }
    // Runs a shell command inside the namespace; true when it exits with 0.
    bool exec(const std::string& command) const;
    // Same, giving what the command wrote to stdout; none when it did not exit with 0.
    std::optional<std::string> output(const std::string& command) const;
    // Runs work on a thread that has entered the namespace; sockets it opens stay in it.
    void run(const std::function<void()>& work) const;

    // A veth pair with one end in each namespace, both ends up.
    static bool link(const NetworkNamespace& a, const std::string& aName, const NetworkNamespace& b,
                     const std::string& bName);

private:
    explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

}  // namespace corvessa::testing
