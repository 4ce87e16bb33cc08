// A private Xvfb display (Xvfb picks a free number) with openbox running on it
// under its stock configuration, which binds Alt+Tab and Alt+F4. Started by
// the test program before its QApplication; header-only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kiosk {

class Display {
  public:
    // Starts Xvfb with -displayfd set to the write end of a pipe, so Xvfb picks the display number
    // and writes it as text ending in a newline. Then starts openbox on that display and waits for
    // it. Any failure along the way returns early with FReady still false, and the destructor
    // stops whatever was started.
    Display() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        // fds[0] is passed so the child closes its copy of the read end.
        FXvfb =
            Spawn({"Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {}, fds[0]);
        ::close(fds[1]);
        // The parent's write end is closed first, so this read sees EOF rather than blocking
        // forever if Xvfb exits without writing a number.
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        // An empty number means Xvfb failed to start or wrote nothing. Only Xvfb is running then,
        // and the destructor stops it.
        if (number.empty()) return;
        FName = ":" + number;
        // openbox reads no configuration of the user running the tests.
        std::string home = (std::filesystem::temp_directory_path() / "ec_kiosk_home_XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so the string's buffer itself becomes the
        // directory name.
        if (!::mkdtemp(home.data())) return;
        FHome = home;
        FOpenbox = Spawn({"openbox"},
                         {"DISPLAY=" + FName, "HOME=" + FHome, "XDG_CONFIG_HOME=" + FHome + "/.config"}, -1);
        // Ready only when openbox was spawned and has announced itself on the root window within
        // the wait.
        FReady = FOpenbox > 0 && WaitForWindowManager();
    }
    ~Display() {
        // openbox is stopped before its display. Each pid is reaped so no zombie remains. A pid of
        // -1 means that program was never started.
        for (pid_t pid : {FOpenbox, FXvfb}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        if (!FHome.empty()) std::filesystem::remove_all(FHome, ec);
    }
    bool Ready() const { return FReady; }
    const std::string& Name() const { return FName; }

    // Set by the test program's main, and left null when it only lists tests. Tests skip when it
    // is null or not Ready.
    static inline Display* Current = nullptr;

  private:
    // AEnv: entries added to (or replacing) this process's environment.
    static pid_t Spawn(const std::vector<std::string>& AArgs, const std::vector<std::string>& AEnv,
                       int ACloseFd) {
        // An inherited entry is dropped when its text up to and including '=' matches an AEnv
        // entry. For example, "HOME=/root" gives way to "HOME=/tmp/ec_kiosk_home_ab12cd". Each
        // AEnv entry is therefore expected in NAME=value form.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const std::string& add : AEnv)
                replaced = replaced || entry.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0;
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), AEnv.begin(), AEnv.end());
        std::vector<char*> argv, envp;
        // posix_spawn takes non-const char pointers. The strings in AArgs and env outlive the
        // call.
        for (const std::string& a : AArgs) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (ACloseFd >= 0) posix_spawn_file_actions_addclose(&fa, ACloseFd);
        // The child's stdout and stderr go to /dev/null so the servers' output does not mix with
        // the test report.
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        // posix_spawnp searches PATH for argv[0]. Any error yields -1, which the caller treats as
        // not started.
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }

    // The window manager announces itself on the root window.
    bool WaitForWindowManager() {
        xcb_connection_t* conn = xcb_connect(FName.c_str(), nullptr);
        if (xcb_connection_has_error(conn)) {
            xcb_disconnect(conn);
            return false;
        }
        // The root window of the display's first screen, where an EWMH window manager sets
        // _NET_SUPPORTING_WM_CHECK.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
        const char* name = "_NET_SUPPORTING_WM_CHECK";
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, std::strlen(name), name), nullptr);
        bool found = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 50 ms for up to 60 seconds. A 4-byte value is one window id, which means the
        // manager has set the property.
        while (atom && !found && std::chrono::steady_clock::now() < end) {
            xcb_get_property_reply_t* prop = xcb_get_property_reply(
                conn, xcb_get_property(conn, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
            found = prop && xcb_get_property_value_length(prop) == 4;
            std::free(prop);
            if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::free(atom);
        xcb_disconnect(conn);
        return found;
    }

    // -1 marks a process not started, so the destructor leaves it alone.
    pid_t FXvfb = -1, FOpenbox = -1;
    std::string FName, FHome;
    bool FReady = false;
};

}  // namespace kiosk
