// Holds docs/parent-interface.md to the programs: its example launch lists and command lines go
// through the real parsers, its word counts are probed at their limits, its command words and
// event types are compared with the ones the sources dispatch and write, its feature bits with
// the constants, and its exit statuses come from running the two programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/app/ZVClientLaunchArguments.h"
#include "client/app/ZVParentCommands.h"
#include "client/app/ZVReconnectCommand.h"
#include "session/ZVDesktopSessionFeatures.h"
#include "common/CommandParsers.h"
#include "common/Hex.h"
#include "files/transfer/ZVMacFileControlCommand.h"
#include "host/app/ZVHostCommandParsers.h"
#include "host/app/ZVHostLaunchArguments.h"
#include "peerlink/ZVLocalIPv6Discovery.h"
#include "support/ChildProcess.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Row = std::vector<std::string>;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string& documentText() {
    static const std::string text = readText(fs::path(CORVESSA_SOURCE_DIR) / "docs" / "parent-interface.md");
    return text;
}

// From the heading line that begins with `heading` to the next heading of the same or a higher
// level.
std::string section(const std::string& text, const std::string& heading) {
    size_t at = text.find("\n" + heading);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no heading " << heading;
        return {};
    }
    size_t level = heading.find(' ');
    size_t end = text.find('\n', at + 1);
    while (true) {
        end = text.find("\n#", end);
        if (end == std::string::npos) return text.substr(at);
        size_t hashes = text.find_first_not_of('#', end + 1) - end - 1;
        if (hashes <= level) return text.substr(at, end - at);
        end += 1;
    }
}

// A table row's cells, trimmed; "|" inside backticks stays in its cell.
Row cells(const std::string& line) {
    Row row;
    std::string cell;
    bool quoted = false;
    for (size_t i = 1; i < line.size(); ++i) {
        char c = line[i];
        if (c == '`') quoted = !quoted;
        if (c == '|' && !quoted) {
            size_t first = cell.find_first_not_of(' ');
            size_t last = cell.find_last_not_of(' ');
            row.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
            cell.clear();
        } else {
            cell.push_back(c);
        }
    }
    return row;
}

// The rows (without header and rule) of the first table after the line that begins with `lead`.
std::vector<Row> tableAfter(const std::string& text, const std::string& lead) {
    std::vector<Row> rows;
    size_t at = text.find(lead);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no table after " << lead;
        return rows;
    }
    std::istringstream lines(text.substr(at));
    std::string line;
    bool inTable = false;
    size_t seen = 0;
    while (std::getline(lines, line)) {
        if (line.starts_with("|")) {
            inTable = true;
            if (seen++ >= 2) rows.push_back(cells(line));
        } else if (inTable) {
            break;
        }
    }
    return rows;
}

// The text between the backticks of a cell, or the cell itself.
std::string unquoted(const std::string& cell) {
    if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') return cell.substr(1, cell.size() - 2);
    return cell;
}

bool isNumber(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> result;
    for (auto word : splitOnSpaces(line)) result.emplace_back(word);
    return result;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string line;
    for (const auto& piece : pieces) line += (line.empty() ? "" : " ") + piece;
    return line;
}

// Every match of group 1 of the pattern in the text.
std::set<std::string> matches(const std::string& text, const std::string& pattern) {
    std::set<std::string> found;
    std::regex expression(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it)
        found.insert((*it)[1].str());
    return found;
}

// The body of the function whose definition begins with `signature`, to its closing brace in
// the first column.
std::string functionBody(const std::string& relativePath, const std::string& signature) {
    std::string text = readText(fs::path(CORVESSA_SOURCE_DIR) / relativePath);
    size_t at = text.find(signature);
    if (at == std::string::npos) {
        ADD_FAILURE() << signature << " not found in " << relativePath;
        return {};
    }
    return text.substr(at, text.find("\n}\n", at) - at);
}

std::vector<Row> launchRows(const std::string& program) {
    return tableAfter(section(documentText(), "## " + program), "### Launch arguments");
}

// The example list of a launch table: the Example column at each numbered position.
std::vector<std::string> exampleList(const std::vector<Row>& rows) {
    std::vector<std::string> list;
    for (const auto& row : rows) {
        if (!isNumber(row.at(0))) continue;
        EXPECT_EQ(std::stoul(row[0]), list.size()) << "positions are listed one by one from 0";
        list.push_back(unquoted(row.back()));
    }
    return list;
}

TEST(ParentInterfaceDoc, HostExampleLaunchListReadsEachPositionAsTheTableSays) {
    auto list = exampleList(launchRows("corvessa-host"));
    ASSERT_EQ(list.size(), 20u);
    auto parsed = ZVHostLaunchArguments::parse(list);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sessionID, list[1]);
    EXPECT_EQ(parsed->bitrateMbps, std::stoll(list[4]));
    EXPECT_EQ(parsed->codec, ZVVideoCodec::h264);  // position 6 is "0"
    EXPECT_FALSE(parsed->automaticCodec);
    EXPECT_EQ(parsed->configuredListenerPort, std::stoul(list[12]));
    EXPECT_EQ(parsed->refreshRate, std::stoll(list[18]));
    EXPECT_EQ(parsed->listenerAddress, list[19]);
    // Only the session identifier is required.
    EXPECT_TRUE(ZVHostLaunchArguments::parse({list[0], list[1]}));
    EXPECT_FALSE(ZVHostLaunchArguments::parse({list[0]}));
}

TEST(ParentInterfaceDoc, ControllerExampleLaunchListReadsEachPositionAsTheTableSays) {
    auto list = exampleList(launchRows("corvessa-client"));
    ASSERT_EQ(list.size(), 34u);
    auto parsed = ZVClientLaunchConfiguration::parse(list);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sessionID, list[1]);
    EXPECT_EQ(parsed->peerIdentity, list[2]);
    EXPECT_EQ(parsed->refreshRate, std::stoll(list[7]));
    EXPECT_EQ(parsed->audio.outputDevice, list[9]);
    EXPECT_EQ(parsed->localPort, std::stoul(list[12]));
    EXPECT_EQ(parsed->audio.bitrateMbps, std::stoll(list[20]));
    EXPECT_EQ(parsed->audio.codecPreference, std::stoll(list[21]));
    EXPECT_EQ(parsed->peerHost, list[23]);
    EXPECT_EQ(parsed->peerPort, std::stoul(list[24]));
    EXPECT_EQ(parsed->sessionKey, *decodeSessionKeyHex(list[25]));
    EXPECT_EQ(parsed->bindAddress, list[27]);
    EXPECT_TRUE(parsed->peerIsDarwin);
    EXPECT_EQ(parsed->requestID, list[29]);
    EXPECT_TRUE(parsed->adminSessionBinding);
    EXPECT_EQ(parsed->sendEpoch, std::stoul(list[31]));
    EXPECT_FALSE(parsed->observedPeer);  // position 32 is "-"
    EXPECT_EQ(parsed->features.state, ZVDesktopSessionFeatures::granted);
    EXPECT_EQ(parsed->features.flags, 34u);

    // The shortest list is the program path and 31 arguments.
    std::vector<std::string> shortest(list.begin(), list.begin() + 32);
    EXPECT_TRUE(ZVClientLaunchConfiguration::parse(shortest));
    shortest.pop_back();
    EXPECT_FALSE(ZVClientLaunchConfiguration::parse(shortest));
}

TEST(ParentInterfaceDoc, ControllerRefusesEachValueTheTableListsAsRefused) {
    auto list = exampleList(launchRows("corvessa-client"));
    auto refused = tableAfter(section(documentText(), "## corvessa-client"), "Values refused at launch");
    ASSERT_FALSE(refused.empty());
    for (const auto& row : refused) {
        auto changed = list;
        changed.at(std::stoul(row.at(0))) = unquoted(row.at(1));
        EXPECT_FALSE(ZVClientLaunchConfiguration::parse(changed)) << "position " << row[0] << " = " << row[1];
    }
}

using LineCheck = std::function<bool(const std::string&)>;

const std::map<std::string, LineCheck>& hostParsers() {
    static const std::map<std::string, LineCheck> parsers = {
        {"ZV_PEER", [](const std::string& l) { return parsePeerCommand(splitOnSpaces(l)).has_value(); }},
        {"ZV_MEDIA_ALIGN", [](const std::string& l) { return parseMediaAlignPort(splitOnSpaces(l)).has_value(); }},
        {"ZV_PUNCH", [](const std::string& l) { return parsePunchCommand(splitOnSpaces(l)).has_value(); }},
        {"ZV_PUNCH_RANGE", [](const std::string& l) { return parseRangePunchCommand(l, splitOnSpaces(l)).has_value(); }},
        {"ZV_PUNCH_DUAL", [](const std::string& l) { return parseRangePunchCommand(l, splitOnSpaces(l)).has_value(); }},
        {"ZV_NATIVE_PATH",
         [](const std::string& l) {
             auto w = splitOnSpaces(l);
             return w.size() == 3 && isValidRequestTokenSubstring(w[1]) &&
                    (w[2] == "-" || parseNativePathArguments(w[2]).has_value());
         }},
        {"ZV_PROBE2", [](const std::string& l) { return parseProbeCommand(splitOnSpaces(l)).has_value(); }},
        {"ZV_PERMISSIONS_CHECK", [](const std::string& l) { return isPermissionsCheckLine(l); }},
        {"ZV_LOCAL_DISCONNECT_KEY",
         [](const std::string& l) { return parseLocalDisconnectKeyCommand(splitOnSpaces(l)).has_value(); }},
        {"ZV_CLIPBOARD_SESSION_END",
         [](const std::string& l) {
             auto w = splitOnSpaces(l);
             return w.size() == 2 && isClipboardSessionToken(w[1]);
         }},
        {"ZV_FILE_CONTROL", [](const std::string& l) { return parseFileControlCommand(l).has_value(); }},
        {"ZV_KICK_ALL", [](const std::string& l) { return words(l).at(0) == "ZV_KICK_ALL"; }},
    };
    return parsers;
}

const std::map<std::string, LineCheck>& controllerParsers() {
    static const std::map<std::string, LineCheck> parsers = {
        {"ZV_SETTINGS", [](const std::string& l) { return parseSettingsCommand(l).has_value(); }},
        {"ZV_LANGUAGE", [](const std::string& l) { return parseLanguageCommand(l).has_value(); }},
        {"ZV_CONNECTING", [](const std::string& l) { return parseConnectingCommand(l).has_value(); }},
        {"ZV_HOTKEYS", [](const std::string& l) { return parseHotkeysCommand(l).has_value(); }},
        {"ZV_REMOTE_METRICS", [](const std::string& l) { return parseRemoteMetricsCommand(l).has_value(); }},
        {"ZV_PROBE2", [](const std::string& l) { return parseProbeCommand(std::string_view(l)).has_value(); }},
        {"ZV_CLIENT_OBSERVED_IP", [](const std::string& l) { return parseClientObservedIP(l).has_value(); }},
        {"ZV_CLIENT_PUNCH_PLAN", [](const std::string& l) { return parseClientPunchPlan(l).has_value(); }},
        {"ZV_CLIENT_PUNCH", [](const std::string& l) { return parseClientPunch(l).has_value(); }},
        {"ZV_CLIENT_PUNCH_PAUSE", [](const std::string& l) { return parseClientPunchPause(l).has_value(); }},
        {"ZV_RECONNECT", [](const std::string& l) { return parseReconnectCommand(l).has_value(); }},
        {"ZV_FILE_CONTROL", [](const std::string& l) { return parseFileControlCommand(l).has_value(); }},
    };
    return parsers;
}

// "4", "2-3", "4/6/8/10" or "3+" (no upper limit): the least and the greatest count.
std::pair<size_t, std::optional<size_t>> wordCounts(const std::string& text, std::set<size_t>& allowed) {
    if (text.ends_with("+")) return {std::stoul(text), std::nullopt};
    size_t dash = text.find('-');
    if (dash != std::string::npos) {
        size_t low = std::stoul(text.substr(0, dash)), high = std::stoul(text.substr(dash + 1));
        for (size_t n = low; n <= high; ++n) allowed.insert(n);
        return {low, high};
    }
    for (const auto& piece : splitKeepingEmpty(text, '/')) allowed.insert(std::stoul(std::string(piece)));
    return {*allowed.begin(), *allowed.rbegin()};
}

std::set<std::string> documentedEvents();

void checkCommandTable(const std::string& heading, const std::map<std::string, LineCheck>& parsers) {
    auto rows = tableAfter(section(documentText(), "## Command lines on standard input"), heading);
    ASSERT_FALSE(rows.empty()) << heading;
    auto events = documentedEvents();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.at(0));
        std::string word = unquoted(row.at(0));
        auto parser = parsers.find(word);
        ASSERT_NE(parser, parsers.end()) << "no parser for " << word;
        std::string example = unquoted(row.at(3));
        auto exampleWords = words(example);
        EXPECT_EQ(exampleWords.at(0), word);
        EXPECT_TRUE(parser->second(example)) << example;

        std::set<size_t> allowed;
        auto [least, greatest] = wordCounts(row.at(1), allowed);
        if (greatest) {
            EXPECT_TRUE(allowed.contains(exampleWords.size())) << example;
        } else {
            EXPECT_GE(exampleWords.size(), least);
        }
        if (least > 1) {
            std::vector<std::string> fewer(exampleWords.begin(), exampleWords.begin() + (least - 1));
            EXPECT_FALSE(parser->second(joined(fewer))) << "with " << least - 1 << " words";
        }
        if (greatest && exampleWords.size() == *greatest) {
            auto more = exampleWords;
            more.push_back(more.back());
            EXPECT_FALSE(parser->second(joined(more))) << "with " << *greatest + 1 << " words";
        }
        for (const auto& answer : matches(row.at(4), "`([a-z][a-z-]*)`"))
            EXPECT_TRUE(events.contains(answer)) << "answer " << answer << " is not in the events table";
    }
}

TEST(ParentInterfaceDoc, HostCommandExamplesAndWordCountsHoldForTheParsers) {
    checkCommandTable("### To corvessa-host", hostParsers());
}

TEST(ParentInterfaceDoc, ControllerCommandExamplesAndWordCountsHoldForTheParsers) {
    checkCommandTable("### To corvessa-client", controllerParsers());
}

std::set<std::string> documentedCommandWords(const std::string& heading) {
    std::set<std::string> found;
    for (const auto& row : tableAfter(section(documentText(), "## Command lines on standard input"), heading))
        found.insert(unquoted(row.at(0)));
    return found;
}

TEST(ParentInterfaceDoc, EveryCommandWordTheProgramsDispatchIsDocumented) {
    std::string host = functionBody("host/app/ZVHostApplication.cpp", "void ZVHostApplication::handleCommandLine(");
    EXPECT_EQ(documentedCommandWords("### To corvessa-host"), matches(host, "\"(ZV_[A-Z0-9_]+)\""));

    // The controller tests prefixes, and the last two commands by their parsers.
    std::string controller =
        functionBody("client/app/ZVClientApplication.cpp", "void ZVClientApplication::handleParentCommand(");
    auto dispatched = matches(controller, "\"(ZV_[A-Z0-9_]+) ");
    for (const auto& parser : matches(controller, "(parse[A-Za-z]+Command)\\(line\\)")) {
        std::string body = functionBody("client/app/ZVParentCommands.cpp", "> " + parser + "(std::string_view line)");
        for (const auto& word : matches(body, "\"(ZV_[A-Z0-9_]+)\"")) dispatched.insert(word);
    }
    EXPECT_EQ(documentedCommandWords("### To corvessa-client"), dispatched);
}

std::set<std::string> documentedEvents() {
    std::set<std::string> events;
    for (const auto& row : tableAfter(section(documentText(), "## Events"), "| Event |")) events.insert(unquoted(row.at(0)));
    return events;
}

// The program sources that write events, by path relative to the source folder.
std::map<std::string, std::string> programSources() {
    std::map<std::string, std::string> sources;
    for (const char* folder : {"common", "platform", "peerlink", "files", "client", "host"}) {
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(CORVESSA_SOURCE_DIR) / folder)) {
            auto extension = entry.path().extension();
            if (extension != ".cpp" && extension != ".h") continue;
            sources[fs::relative(entry.path(), CORVESSA_SOURCE_DIR).string()] = readText(entry.path());
        }
    }
    return sources;
}

// The event types a source writes: JSON text with a literal type, a JSON object built with one,
// and the transport's two ready events, whose type is an argument.
std::set<std::string> eventTypesIn(const std::string& source) {
    std::set<std::string> types = matches(source, R"re(\\?"type\\?":\\?"([a-z][a-z0-9-]*))re");
    for (const auto& type : matches(source, R"re(\{"type", "([a-z][a-z0-9-]*)")re")) types.insert(type);
    for (const auto& type : matches(source, R"re(readyEventLine\("([a-z][a-z0-9-]*)")re")) types.insert(type);
    return types;
}

TEST(ParentInterfaceDoc, EventTableListsEveryEventTheProgramsWriteWithMembersTheyWrite) {
    auto sources = programSources();
    std::map<std::string, std::set<std::string>> writers;  // event type -> source paths
    for (const auto& [path, text] : sources)
        for (const auto& type : eventTypesIn(text)) writers[type].insert(path);
    std::set<std::string> written;
    for (const auto& [type, paths] : writers) written.insert(type);
    EXPECT_EQ(documentedEvents(), written);

    // A member is a JSON key in a source that writes the event or beside one in its folder.
    for (const auto& row : tableAfter(section(documentText(), "## Events"), "| Event |")) {
        std::string type = unquoted(row.at(0));
        if (!writers.contains(type)) continue;
        std::set<std::string> folders;
        for (const auto& path : writers[type]) folders.insert(fs::path(path).parent_path().string());
        for (const auto& member : matches(row.at(2), "`([A-Za-z0-9_]+)`")) {
            bool found = false;
            std::regex key("\\\\?\"" + member + "\\\\?\"(:|, )");
            for (const auto& [path, text] : sources) {
                if (!folders.contains(fs::path(path).parent_path().string())) continue;
                if (std::regex_search(text, key)) found = true;
            }
            EXPECT_TRUE(found) << type << " member " << member << " is written nowhere near the event";
        }
    }
}

TEST(ParentInterfaceDoc, FeatureBitsMatchTheGrantsConstants) {
    const std::map<std::string, uint32_t> constants = {
        {"pauseVideo", ZVDesktopSessionFeatures::pauseVideo},
        {"controllerFiles", ZVDesktopSessionFeatures::controllerFiles},
        {"controllerFilesExtra", ZVDesktopSessionFeatures::controllerFilesExtra},
        {"controllerClipboardFiles", ZVDesktopSessionFeatures::controllerClipboardFiles},
        {"controllerDrags", ZVDesktopSessionFeatures::controllerDrags},
        {"microphone", ZVDesktopSessionFeatures::microphone},
        {"unused6", ZVDesktopSessionFeatures::unused6},
        {"highFrameRate", ZVDesktopSessionFeatures::highFrameRate},
        {"hostFiles", ZVDesktopSessionFeatures::hostFiles},
        {"hostFilesExtra", ZVDesktopSessionFeatures::hostFilesExtra},
        {"hostClipboardFiles", ZVDesktopSessionFeatures::hostClipboardFiles},
        {"hostDrags", ZVDesktopSessionFeatures::hostDrags},
    };
    auto rows = tableAfter(section(documentText(), "## Session features"), "| Bit |");
    ASSERT_EQ(rows.size(), constants.size());
    uint32_t all = 0;
    for (const auto& row : rows) {
        std::string name = unquoted(row.at(2));
        ASSERT_TRUE(constants.contains(name)) << name;
        uint32_t value = constants.at(name);
        EXPECT_EQ(value, 1u << std::stoul(row.at(0))) << name;
        EXPECT_EQ(value, std::stoul(row.at(1), nullptr, 16)) << name;
        all |= value;
    }
    // Every bit of the highest valid flags value is documented.
    EXPECT_EQ(all, 4095u);
    EXPECT_TRUE(ZVDesktopSessionFeatures::isValid(all, 60, ZVDesktopSessionFeatures::granted));
    EXPECT_FALSE(ZVDesktopSessionFeatures::isValid(all + 1, 60, ZVDesktopSessionFeatures::granted));
}

TEST(ParentInterfaceDoc, ExitStatusesOfTheListedArgumentsAreTheProgramsOwn) {
    size_t run = 0;
    for (const char* program : {"corvessa-host", "corvessa-client"}) {
        auto rows = tableAfter(section(documentText(), std::string("## ") + program), "### Exit statuses");
        for (const auto& row : rows) {
            // Rows that name literal arguments (or none) and one status are run; the others
            // describe a session or the machine's state.
            if (!isNumber(row.at(2))) continue;
            std::vector<std::string> arguments;
            if (row.at(1) != "(none)") {
                if (row[1].size() < 2 || row[1].front() != '`' || row[1].back() != '`') continue;
                arguments = words(unquoted(row[1]));
            }
            SCOPED_TRACE(std::string(program) + " " + row[1]);
            auto child = testing::ChildProcess::spawn(
                std::string(program) == "corvessa-host" ? CORVESSA_HOST_BIN : CORVESSA_CLIENT_BIN, arguments);
            auto status = child->waitForExit(120s);
            ASSERT_TRUE(status);
            EXPECT_EQ(*status, std::stoi(row.at(2)));
            ++run;
        }
    }
    EXPECT_GE(run, 6u);
}

}  // namespace
}  // namespace corvessa
