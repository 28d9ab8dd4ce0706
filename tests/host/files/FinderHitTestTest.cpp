// The look-up under a drop point, driven by fixture elements shaped as the X server's windows
// give them (the element found is a window or the desktop, or an element naming its window):
// every resolution code the look-up can give.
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
        }
        return value;
    }
    bool isFileManagerElement(platform::DropElement element) override {
        return json["elements"][names[element]].value("fileManager", false);
    }

    Json json;
    std::map<std::string, platform::DropElement> ids;
    std::map<platform::DropElement, std::string> names;
};

class FinderHitTest : public ::testing::Test {
public:
    FinderHitTest() {
        char pattern[] = "/tmp/corvessa-hit-XXXXXX";
        root = ::mkdtemp(pattern);
        for (auto folder : {"docs", "notes", "home/Desktop"}) fs::create_directories(root + "/" + folder);
        for (auto file : {"docs/a file.txt", "notes/n.txt"})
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
        {"desktop", root + "/home/Desktop", "desktop"},
        {"file manager window without a folder", std::nullopt, "finder-window-unresolved"},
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

}  // namespace
}  // namespace corvessa
