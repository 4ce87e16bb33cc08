// Sets up one seat after the package is installed: its seat number, its
// service type and the room's Redis address in bin/ExamClient.config, and the
// invigilator's exit password (read from standard input, stored hashed in
// bin/SeatLock.ini). Only the named values change; everything else in the
// files stays as it was.
//   examclient-setup [--dir BIN] [--seat N] [--service local|redis] [--redis HOST:PORT] [--exit-password]
// Exit code: 0 done, 1 a value was refused, 2 a file could not be written.
#include <grp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "app/uExitPassword.h"
#include "foundation/uClientCfg.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: examclient-setup [--dir BIN] [--seat N] [--service local|redis] [--redis HOST:PORT] "
    "[--exit-password]\n"
    "  --seat N            seat number, 1 to 99\n"
    "  --service T         local (services answer on the seat) or redis (the room's server)\n"
    "  --redis HOST:PORT   the room's Redis server\n"
    "  --exit-password     read the invigilator's exit password from standard input\n";

int Refuse(const std::string& AWhy) {
    std::fprintf(stderr, "examclient-setup: %s\n%s", AWhy.c_str(), kUsage);
    return 1;
}

// One line from standard input, not echoed when it is a terminal.
std::string ReadSecretLine() {
    const bool tty = ::isatty(STDIN_FILENO);
    termios old{};
    if (tty) {
        std::fprintf(stderr, "exit password: ");
        ::tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
        std::fprintf(stderr, "\n");
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code ec;
    std::string dir = fs::canonical("/proc/self/exe", ec).parent_path().string();
    std::vector<std::pair<std::string, std::string>> values;
    bool exitPassword = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--dir" && hasValue) {
            dir = argv[++i];
        } else if (a == "--seat" && hasValue) {
            const std::string v = argv[++i];
            if (!std::regex_match(v, std::regex("[0-9]{1,2}")) || std::stoi(v) < 1)
                return Refuse("seat number \"" + v + "\" is not 1 to 99");
            const int n = std::stoi(v);
            values.emplace_back("ecpId", (n < 10 ? "0" : "") + std::to_string(n));
        } else if (a == "--service" && hasValue) {
            const std::string v = argv[++i];
            if (v == "local")
                values.emplace_back("serviceType", "0");
            else if (v == "redis")
                values.emplace_back("serviceType", "3");
            else
                return Refuse("service type \"" + v + "\" is neither local nor redis");
        } else if (a == "--redis" && hasValue) {
            const std::string v = argv[++i];
            std::smatch m;
            if (!std::regex_match(v, m, std::regex("([A-Za-z0-9]([A-Za-z0-9.-]{0,252}))(:([0-9]{1,5}))?")))
                return Refuse("Redis address \"" + v + "\" is not HOST[:PORT]");
            const int port = m[4].matched ? std::stoi(m[4].str()) : 6379;
            if (port < 1 || port > 65535)
                return Refuse("Redis port " + std::to_string(port) + " is out of range");
            values.emplace_back("empIphost", m[1].str());
            values.emplace_back("redisPort", std::to_string(port));
        } else if (a == "--exit-password") {
            exitPassword = true;
        } else {
            return Refuse("unknown or incomplete argument \"" + a + "\"");
        }
    }
    if (values.empty() && !exitPassword) return Refuse("nothing to set");
    if (!dir.empty() && dir.back() != '/') dir += '/';
    const std::string cfg = dir + "ExamClient.config";
    if (!values.empty()) {
        if (!fs::is_regular_file(cfg)) {
            std::fprintf(stderr, "examclient-setup: no %s\n", cfg.c_str());
            return 2;
        }
        if (!TClientCfg::SetLocalParamTexts(cfg, values)) {
            std::fprintf(stderr, "examclient-setup: cannot write %s\n", cfg.c_str());
            return 2;
        }
        for (const auto& [name, value] : values) std::printf("%s = %s\n", name.c_str(), value.c_str());
    }
    if (exitPassword) {
        const std::string pw = ReadSecretLine();
        if (pw.size() < 4) return Refuse("the exit password needs at least 4 characters");
        if (!WriteExitPasswordHash(dir, HashExitPassword(pw))) {
            std::fprintf(stderr, "examclient-setup: cannot write %s\n", ExitPasswordFile(dir).c_str());
            return 2;
        }
        // The seat's user reads the digest; nobody else needs it.
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the set-up tool runs one thread
        if (const group* g = ::getgrnam("examseat"); g && ::geteuid() == 0)
            if (::chown(ExitPasswordFile(dir).c_str(), 0, g->gr_gid) != 0)
                std::fprintf(stderr, "examclient-setup: cannot hand %s to examseat\n",
                             ExitPasswordFile(dir).c_str());
        ::chmod(ExitPasswordFile(dir).c_str(), 0640);
        std::printf("exit password set (stored hashed in %s)\n", ExitPasswordFile(dir).c_str());
    }
    return 0;
}
