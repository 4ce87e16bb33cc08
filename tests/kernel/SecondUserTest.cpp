// Another local user against the seat, as a real second account: it can
// neither hold the seat's locks (they live in a folder only the seat's user
// may enter) nor stop scoring by taking the kernel channel's name first.
// Needs root to create the account; skipped otherwise.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "KernelFixtures.h"
#include "engines/uEngineEval.h"
#include "foundation/uLogger.h"
#include "foundation/uRuntimeDir.h"
#include "support/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A system account made for the test and removed with the object.
class TProbeUser {
  public:
    TProbeUser() : FName("ecprobe" + std::to_string(getpid() % 100000)) {
        // The name is ours (letters and digits): no quoting needed.
        const std::string add = "useradd --system --no-create-home --shell /usr/sbin/nologin " + FName;
        if (std::system(add.c_str()) != 0) return;
        if (const passwd* pw = getpwnam(FName.c_str())) {
            Uid = pw->pw_uid;
            Gid = pw->pw_gid;
            FMade = true;
        }
    }
    ~TProbeUser() {
        if (FMade) {
            const int rc = std::system(("userdel " + FName).c_str());
            (void)rc;
        }
    }
    TProbeUser(const TProbeUser&) = delete;
    TProbeUser& operator=(const TProbeUser&) = delete;
    bool Made() const { return FMade; }
    uid_t Uid = 0;
    gid_t Gid = 0;

  private:
    std::string FName;
    bool FMade = false;
};

struct TProbeResult {
    int LocksOpened = 0;
    int LocksHeld = 0;
    int NameTaken = 0;
};

TEST(SecondLocalUserTest, CanNeitherHoldOurLocksNorStopScoring) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a second user";
    TProbeUser user;
    if (!user.Made()) GTEST_SKIP() << "useradd could not create a user";

    LogCapture log;  // the log is open: its lock file exists
    const std::string runtime = PrivateRuntimeDir();
    ASSERT_FALSE(runtime.empty());
    std::vector<std::string> locks;
    for (const auto& e : fs::directory_iterator(runtime))
        if (e.is_regular_file()) locks.push_back(e.path().string());
    ASSERT_FALSE(locks.empty()) << runtime;

    TTestInstall inst;
    const std::string name = PredictableChannelName(inst.KernelDir());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());

    // The other user (a child that drops to the account; only system calls
    // after the fork) tries every lock and takes the channel's old name.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TProbeResult r;
        if (setgroups(0, nullptr) != 0 || setgid(user.Gid) != 0 || setuid(user.Uid) != 0) _exit(3);
        for (const std::string& lock : locks) {
            const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ++r.LocksOpened;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) ++r.LocksHeld;  // kept open: held until the end
        }
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        if (s >= 0 && bind(s, reinterpret_cast<const sockaddr*>(&addr), addrLen) == 0 && listen(s, 8) == 0)
            r.NameTaken = 1;
        [[maybe_unused]] ssize_t n = write(report[1], &r, sizeof(r));
        pause();
        _exit(0);
    }
    TProbeResult r;
    ASSERT_EQ(read(report[0], &r, sizeof(r)), static_cast<ssize_t>(sizeof(r)));
    close(report[0]);
    close(report[1]);
    EXPECT_EQ(r.LocksOpened, 0) << "the other user reached a lock file in " << runtime;
    EXPECT_EQ(r.LocksHeld, 0);
    EXPECT_EQ(r.NameTaken, 1) << "the probe is real: abstract names are open to every user";

    // Logging goes on, and the kernel is reached on its keyed name.
    GlobalLogInfo("written while another user probes the seat");
    TEngineEval eval(inst.KernelDir(), false);
    TEngineEvalWaits waits;
    waits.Handshake = 60s;
    waits.ClientEval = 60s;
    eval.SetWaits(waits);
    const bool started = eval.Start();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(started) << "a squatter on the old name stopped the kernel";
    EXPECT_TRUE(log.Contains("", "written while another user probes the seat"));
}

}  // namespace
