// A fresh temporary folder per test, removed with everything in it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

// Owns a uniquely named folder under the system temp folder for its lifetime; copying is deleted,
// so only one destructor removes the folder.
class TempTree {
  public:
    TempTree() {
        std::string templ = (std::filesystem::temp_directory_path() / "ec_content_XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, which is why a writable buffer from
        // data() is passed.
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        root_ = templ + "/";
    }
    ~TempTree() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::filesystem::remove_all(root_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // Root folder, ending with a slash.
    const std::string& Root() const { return root_; }

    // Creates any parent folders, overwrites an existing file and returns the full path. The text
    // is flushed when the temporary stream dies at the end of the statement.
    std::string Write(const std::string& rel, const std::string& text) const {
        const std::filesystem::path p = root_ + rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    std::string root_;
};
