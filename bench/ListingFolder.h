#pragma once
// The folder the listing benchmarks read: 20,000 entries in a fresh temporary folder, one in a
// hundred a subfolder, the rest small files with mixed case and lengths, as real names come.
// Made once per benchmark that asks for it and removed at exit.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

namespace corvessa::bench {

class ListingFolder {
public:
    static constexpr int kEntries = 20'000;

    // prefix: the temporary folder's name before its random part.
    explicit ListingFolder(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        root_ = std::filesystem::canonical(pattern);
        folder_ = (root_ / "folder").string();
        std::filesystem::create_directory(folder_);
        for (int i = 0; i < kEntries; ++i) {
            std::string name = (i % 3 ? "Photo " : "notes-") + std::to_string((i * 7919) % kEntries) + (i % 2 ? ".jpg" : ".txt");
            if (i % 100 == 0) {
                std::filesystem::create_directory(folder_ + "/Folder " + std::to_string(i));
            } else {
                std::ofstream(folder_ + "/" + name) << i;
            }
        }
    }
    ~ListingFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    ListingFolder(const ListingFolder&) = delete;
    ListingFolder& operator=(const ListingFolder&) = delete;

    const std::string& folder() const { return folder_; }
    std::string root() const { return root_.string(); }

private:
    std::filesystem::path root_;
    std::string folder_;
};

}  // namespace corvessa::bench
