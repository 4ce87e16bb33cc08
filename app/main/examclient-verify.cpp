// Checks an answer package: every entry against manifest.json, no entry the
// manifest does not know, and the event chain. Unpacks with the 7-Zip and the
// default password of the installation this tool lies in. Then lists the
// exam's events as the chain tells them (login, answers saved, section ends,
// package updates, the final status).
//   examclient-verify <package> [--password P] [--key K]
// Exit code: 0 intact, 1 something missing or altered, 2 cannot check.
#include <unistd.h>
#include <cstdlib>

#include <cstdio>
#include <filesystem>
#include <string>

#include "content/uAnswerManifest.h"
#include "content/uCompress7z.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::string package, password, key;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--password" && i + 1 < argc) {
            password = argv[++i];
        } else if (a == "--key" && i + 1 < argc) {
            key = argv[++i];
        } else if (package.empty() && !a.empty() && a[0] != '-') {
            package = a;
        } else {
            std::fprintf(stderr, "usage: examclient-verify <package> [--password P] [--key K]\n");
            return 2;
        }
    }
    if (package.empty() || !fs::is_regular_file(package)) {
        std::fprintf(stderr, "examclient-verify: no package file given or found\n");
        return 2;
    }
    std::error_code ec;
    const std::string bin = fs::canonical("/proc/self/exe", ec).parent_path().string() + "/";
    std::string tmpl = (fs::temp_directory_path() / "examclient-verify-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::fprintf(stderr, "examclient-verify: cannot make a temporary folder\n");
        return 2;
    }
    struct TCleanup {
        std::string Dir;
        ~TCleanup() {
            std::error_code e;
            fs::remove_all(Dir, e);
        }
    } cleanup{tmpl};
    TCompress7z zip(bin);
    if (!zip.UnZipPackage(fs::absolute(package).string(), tmpl + "/", "", true, password)) {
        std::fprintf(stderr, "examclient-verify: cannot unpack %s (wrong password or damaged)\n",
                     package.c_str());
        return 2;
    }
    const auto problems = TAnswerManifest::Verify(tmpl + "/", key);
    for (const std::string& p : problems) std::printf("%s\n", p.c_str());
    if (problems.empty())
        std::printf("intact: every entry matches manifest.json and the event chain holds\n");
    std::printf("events:\n");
    for (const std::string& e : TAnswerManifest::Events(tmpl + "/")) std::printf("  %s\n", e.c_str());
    return problems.empty() ? 0 : 1;
}
