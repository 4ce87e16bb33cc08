// Paper and item XML and the page data built from them. The input is the
// paper file, optionally followed by a line "--item--" and the text of item
// "I1"'s item.xml.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "content/uPaper.h"

namespace {

namespace fs = std::filesystem;

const std::string& PaperDir() {
    static const std::string dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "ec_fuzz_paper_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) __builtin_trap();
        fs::create_directories(tmpl + "/paper/I1");
        return tmpl + "/paper/";
    }();
    return dir;
}

void Write(const std::string& APath, const std::string& AText) {
    std::ofstream(APath, std::ios::binary | std::ios::trunc) << AText;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    const std::string input(reinterpret_cast<const char*>(AData), ASize);
    const std::string marker = "\n--item--\n";
    const size_t cut = input.find(marker);
    const std::string& dir = PaperDir();
    Write(dir + "paper.xml", input.substr(0, cut));
    Write(dir + "I1/item.xml", cut == std::string::npos ? std::string() : input.substr(cut + marker.size()));
    TPaper paper;
    if (!paper.LoadPaper(dir + "paper.xml")) return 0;
    for (const auto& section : paper.Sections()) {
        try {
            section->Load(dir, "E1", 0);
            section->Load(dir, "E1", 1);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
