#pragma once
// The peer link's error cases, thrown to the caller.
#include <stdexcept>
#include <string>

namespace corvessa {

class ZVWireError : public std::runtime_error {
public:
    enum class Kind { socketFailure, resolveFailure, invalidArgument, authenticationFailure, replay, timeout, sendEpochUsedUp };

    static ZVWireError socketFailure(std::string text) { return ZVWireError(Kind::socketFailure, std::move(text)); }
    static ZVWireError resolveFailure(std::string text) { return ZVWireError(Kind::resolveFailure, std::move(text)); }
    static ZVWireError invalidArgument() { return ZVWireError(Kind::invalidArgument, ""); }
    static ZVWireError authenticationFailure() { return ZVWireError(Kind::authenticationFailure, ""); }
    static ZVWireError replay() { return ZVWireError(Kind::replay, ""); }
    static ZVWireError timeout() { return ZVWireError(Kind::timeout, ""); }
    static ZVWireError sendEpochUsedUp() { return ZVWireError(Kind::sendEpochUsedUp, ""); }

    Kind kind() const { return kind_; }
    // The text of socketFailure and resolveFailure; empty for the other cases.
    const std::string& text() const { return text_; }

private:
    ZVWireError(Kind kind, std::string text)
        : std::runtime_error(describe(kind, text)), kind_(kind), text_(std::move(text)) {}

    static std::string describe(Kind kind, const std::string& text) {
        switch (kind) {
            case Kind::socketFailure: return "socketFailure(" + text + ")";
            case Kind::resolveFailure: return "resolveFailure(" + text + ")";
            case Kind::invalidArgument: return "invalidArgument";
            case Kind::authenticationFailure: return "authenticationFailure";
            case Kind::replay: return "replay";
            case Kind::timeout: return "timeout";
            case Kind::sendEpochUsedUp: return "sendEpochUsedUp";
        }
        return "unknown";
    }

    Kind kind_;
    std::string text_;
};

}  // namespace corvessa
