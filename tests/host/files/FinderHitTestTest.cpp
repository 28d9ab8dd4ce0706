// The look-up under a drop point, driven by a fixture tree of elements: every resolution code,
// the walk up from the element and the bounded search of a window's content.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "host/files/ZVFinderHitTest.h"
#include "host/files/ZVMacNativeDrop.h"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Kind = platform::DropElementValue::Kind;

// Elements and points from the fixture, "$ROOT" standing for a temporary folder.
class FixtureProvider : public platform::DropElementProvider {
public:
    FixtureProvider(const std::string& fixture, const std::string& root) {
        std::ifstream in(fixture);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        for (size_t at; (at = text.find("$ROOT")) != std::string::npos;) text.replace(at, 5, root);
        json = Json::parse(text);
        for (auto& [name, element] : json["elements"].items()) idOf(name);
    }
    platform::DropElement idOf(const std::string& name) {
        auto [it, added] = ids.emplace(name, ids.size() + 1);
        if (added) names[it->second] = name;
        return it->second;
    }
    std::pair<float, float> point(const std::string& name) {
        auto& p = json["points"][name];
        return {p["x"].get<float>(), p["y"].get<float>()};
    }
    std::optional<platform::DropElement> elementAtPoint(float x, float y) override {
        for (auto& [name, p] : json["points"].items())
            if (p["x"].get<float>() == x && p["y"].get<float>() == y && p.contains("element"))
                return idOf(p["element"].get<std::string>());
        return std::nullopt;
    }
    platform::DropElementValue attribute(platform::DropElement element, const std::string& name) override {
        ++reads;
        platform::DropElementValue value;
        auto& attributes = json["elements"][names[element]]["attributes"];
        if (!attributes.contains(name)) return value;
        auto& raw = attributes[name];
        if (raw.contains("text")) {
            value.kind = Kind::text;
            value.text = raw["text"];
        } else if (raw.contains("url")) {
            value.kind = Kind::url;
            value.text = raw["url"];
        } else if (raw.contains("element")) {
            value.kind = Kind::element;
            value.element = idOf(raw["element"]);
        } else if (raw.contains("elements")) {
            value.kind = Kind::elements;
            for (auto& child : raw["elements"]) value.elements.push_back(idOf(child));
        }
        return value;
    }
    bool isFileManagerElement(platform::DropElement element) override {
        return json["elements"][names[element]].value("fileManager", false);
    }

    Json json;
    std::map<std::string, platform::DropElement> ids;
    std::map<platform::DropElement, std::string> names;
    int reads = 0;
};

class FinderHitTest : public ::testing::Test {
public:
    FinderHitTest() {
        char pattern[] = "/tmp/corvessa-hit-XXXXXX";
        root = ::mkdtemp(pattern);
        for (auto folder : {"docs", "notes", "pics", "home/Desktop"}) fs::create_directories(root + "/" + folder);
        for (auto file : {"docs/a file.txt", "notes/n.txt", "pics/1.png", "pics/2.png"})
            std::ofstream(root + "/" + file) << "x";
    }
    ~FinderHitTest() override { fs::remove_all(root); }
    std::string fixture() const { return std::string(CORVESSA_SOURCE_DIR) + "/tests/host/files/drop-elements.json"; }
    std::string root;
};

TEST_F(FinderHitTest, EveryPointResolvesToItsFolderAndCode) {
    FixtureProvider provider(fixture(), root);
    struct Case {
        const char* point;
        std::optional<std::string> folder;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"file icon", root + "/docs", "element-url"},
        {"document window", root + "/notes", "element-url"},
        {"folder window", root + "/docs", "window-document"},
        {"content items", root + "/pics", "content-items"},
        {"desktop", root + "/home/Desktop", "desktop"},
        {"mixed content", std::nullopt, "finder-window-unresolved"},
        {"title mismatch", std::nullopt, "finder-window-unresolved"},
        {"plain window", std::nullopt, "not-finder"},
        {"nothing", std::nullopt, "no-element"},
    };
    ZVMacNativeDrop drop(
        root + "/home/Desktop", [&](double x, double y) { return finderHitSummary(provider, x, y); }, {});
    for (const auto& c : cases) {
        auto [x, y] = provider.point(c.point);
        EXPECT_EQ(drop.resolveFinderDestination(x, y), c.folder) << c.point;
        EXPECT_EQ(drop.diagnostics.resolution, c.code) << c.point;
    }
}

TEST_F(FinderHitTest, TheWalkAndTheContentSearchAreBounded) {
    struct Case {
        const char* what;
        int chainLength;   // elements from the hit one up to the one with the folder
        int fillers;       // children without a URL ahead of the items, one level below the content
        int depth;         // levels of groups between the content and the items' parent
        bool elementFound;
        bool contentFound;
    };
    const std::vector<Case> cases = {
        {"a folder 16 elements up", 16, 0, 0, true, true},
        {"a folder 17 elements up", 17, 0, 0, false, true},
        {"the first item is the 600th child", 1, 598, 0, true, true},
        {"the first item is the 601st child", 1, 599, 0, true, false},
        {"items four levels down", 1, 0, 2, true, true},
        {"items five levels down", 1, 0, 3, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureProvider provider(fixture(), root);
        auto& elements = provider.json["elements"];
        // A chain of parents ending at an element naming the notes folder.
        for (int i = 0; i < c.chainLength; ++i) {
            Json element = {{"fileManager", true}, {"attributes", Json::object()}};
            if (i + 1 < c.chainLength) {
                element["attributes"]["AXParent"] = {{"element", "chain" + std::to_string(i + 1)}};
            } else {
                element["attributes"]["AXURL"] = {{"url", "file://" + root + "/notes/n.txt"}};
            }
            elements["chain" + std::to_string(i)] = element;
        }
        // Content: groups nested depth times above the items; 600 children are examined at most.
        Json items = Json::array();
        for (int i = 0; i < 2; ++i) {
            std::string name = "item" + std::to_string(i);
            elements[name] = {{"fileManager", true},
                              {"attributes", {{"AXURL", {{"url", "file://" + root + "/pics/" + std::to_string(i)}}}}}};
            items.push_back(name);
        }
        std::string below = "items";
        elements[below]["fileManager"] = true;
        elements[below]["attributes"]["AXChildren"]["elements"] = items;
        for (int level = 0; level < c.depth; ++level) {
            std::string group = "group" + std::to_string(level);
            Json children = Json::object();
            children["elements"] = Json::array({below});
            elements[group]["fileManager"] = true;
            elements[group]["attributes"]["AXChildren"] = children;
            below = group;
        }
        elements["window"] = {{"fileManager", true},
                              {"attributes", {{"AXRole", {{"text", "AXWindow"}}}, {"AXSubrole", {{"text", "AXStandardWindow"}}},
                                              {"AXTitle", {{"text", "pics"}}}}}};
        elements["content"]["fileManager"] = true;
        elements["content"]["attributes"]["AXRole"]["text"] = "AXGroup";
        elements["content"]["attributes"]["AXWindow"]["element"] = "window";
        Json first = Json::array();
        for (int i = 0; i < c.fillers; ++i) {
            elements["filler" + std::to_string(i)]["fileManager"] = true;
            first.push_back("filler" + std::to_string(i));
        }
        first.push_back(below);
        elements["content"]["attributes"]["AXChildren"]["elements"] = first;
        provider.json["points"]["chain"] = {{"x", 1}, {"y", 1}, {"element", "chain0"}};
        for (auto& [name, element] : elements.items()) provider.idOf(name);

        auto summary = finderHitSummary(provider, 1, 1);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->elementDirectory.has_value(), c.elementFound);
        EXPECT_EQ(contentDirectoryFromChildren(provider, provider.idOf("content")).has_value(), c.contentFound);
    }
}

}  // namespace
}  // namespace corvessa
