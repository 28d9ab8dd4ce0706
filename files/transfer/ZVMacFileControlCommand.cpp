#include "files/transfer/ZVMacFileControlCommand.h"

#include <charconv>
#include <vector>

namespace corvessa {

namespace {

std::vector<std::string_view> tokensOf(std::string_view line) {
    std::vector<std::string_view> tokens;
    size_t start = 0;
    while (start <= line.size()) {
        size_t space = line.find(' ', start);
        if (space == std::string_view::npos) space = line.size();
        if (space > start) tokens.push_back(line.substr(start, space - start));
        start = space + 1;
    }
    return tokens;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A plain decimal number: digits only.
std::optional<uint64_t> decimal(std::string_view token) {
    if (token.empty()) return std::nullopt;
    for (char c : token)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
}

std::optional<ZVBytes> checkedID(const std::vector<std::string_view>& tokens, std::string_view line) {
    if (line.size() > kMaximumFileControlLineBytes || tokens.size() < 3 || tokens[0] != "ZV_FILE_CONTROL")
        return std::nullopt;
    auto id = dataFromHexString(tokens[2]);
    if (!id || id->size() != 16) return std::nullopt;
    return id;
}

}  // namespace

std::optional<ZVBytes> dataFromHexString(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    ZVBytes bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(uint8_t(high << 4 | low));
    }
    return bytes;
}

std::optional<ZVBytes> fileControlTransferID(std::string_view line) { return checkedID(tokensOf(line), line); }

std::optional<ZVMacFileControlCommand> parseFileControlCommand(std::string_view line) {
    auto tokens = tokensOf(line);
    auto id = checkedID(tokens, line);
    if (!id) return std::nullopt;
    ZVMacFileControlCommand command;
    command.transferID = std::move(*id);
    std::string_view action = tokens[1];
    if (action == "pause") {
        command.action = ZVMacFileControlCommand::Action::pause;
    } else if (action == "resume") {
        command.action = ZVMacFileControlCommand::Action::resume;
    } else if (action == "cancel") {
        command.action = ZVMacFileControlCommand::Action::cancel;
    } else if (action == "retry") {
        command.action = ZVMacFileControlCommand::Action::retry;
    } else if (action == "conflict") {
        if (tokens.size() != 6) return std::nullopt;
        auto index = decimal(tokens[3]);
        auto decision = decimal(tokens[4]);
        auto all = decimal(tokens[5]);
        if (!index || *index > uint64_t(INT64_MAX) || !decision || *decision < 1 || *decision > 4 || !all || *all > 1)
            return std::nullopt;
        command.action = ZVMacFileControlCommand::Action::conflict;
        command.entryIndex = int64_t(*index);
        command.decision = ZVMacFileConflictDecision(*decision);
        command.applyToAll = *all == 1;
    } else {
        return std::nullopt;
    }
    return command;
}

}  // namespace corvessa
