// A temporary folder for one test, and small file helpers.
#pragma once

#include <cstdlib>

#include <filesystem>
#include <string>

#include "support/TestFiles.h"

class TTempDir {
  public:
    TTempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ec-paper-XXXXXX").string();
        if (mkdtemp(tmpl.data())) FPath = tmpl;
    }
    ~TTempDir() {
        std::error_code ec;
        if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    // With a trailing slash.
    std::string Path() const { return FPath + "/"; }

  private:
    std::string FPath;
};

using testfiles::ReadFile;
using testfiles::WriteFile;
