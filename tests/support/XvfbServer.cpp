#include "support/XvfbServer.h"

#include "support/XServerOnDisplay.h"

namespace corvessa::testing {

std::unique_ptr<XvfbServer> XvfbServer::start(int width, int height, const std::vector<std::string>& extra) {
    auto server = XServerOnDisplay::xvfb(width, height, 24, extra);
    if (!server) return nullptr;
    return std::unique_ptr<XvfbServer>(new XvfbServer(std::move(server)));
}

XvfbServer::XvfbServer(std::unique_ptr<XServerOnDisplay> server) : server_(std::move(server)) {}

XvfbServer::~XvfbServer() = default;

const std::string& XvfbServer::display() const { return server_->display(); }

}  // namespace corvessa::testing
