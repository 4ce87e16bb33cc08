/*
 * Extends the fake container with three things: a record of UI notifications from a TInvokeHelper,
 * a view of posted callbacks that starts after the last ClearRecords, and waits that run the Qt
 * event loop. The helper's receiver appends notifications under FUiLock. Callbacks come from the
 * base class's Posted list, offset by FCallbackBase. The destructor detaches the receiver so the
 * helper is left with no receiver pointing at a destroyed page.
 */
#include "support/ScriptedPage.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

ScriptedPage::~ScriptedPage() {
    DetachUi();
}

std::string ScriptedPage::Send(const std::string& CmdName, const std::string& CmdArgs) {
    // A failed expectation is only reported, and the command is still delivered.
    EXPECT_TRUE(IsMainThread()) << "page commands arrive on the main thread";
    return SendCmd(CmdName, CmdArgs);
}

void ScriptedPage::AttachUi(TInvokeHelper& AHelper) {
    FHelper = &AHelper;
    AHelper.SetOnNofityUI([this](const TVarArray& AArgs) {
        std::lock_guard<std::mutex> lock(FUiLock);
        FNotifications.push_back({AArgs, IsMainThread()});
    });
}

void ScriptedPage::AttachUiAfterStartUp(TInvokeHelper& AHelper) {
    AttachUi(AHelper);
    bool drained = false;
    // drained lives in this stack frame, and the wait runs the event loop until the callback sets
    // it or 10 s pass.
    AHelper.InvokeAsync({}, [&drained](const TVarArray&) { drained = true; });
    WaitUntil([&drained] { return drained; }, 10000);
    // Clearing afterwards drops the notifications and callbacks produced during start-up, so later
    // counts start from zero.
    ClearRecords();
}

void ScriptedPage::DetachUi() {
    if (FHelper != nullptr) FHelper->SetOnNofityUI(nullptr);
    FHelper = nullptr;
}

std::vector<ScriptedPage::TNotification> ScriptedPage::Notifications() const {
    std::lock_guard<std::mutex> lock(FUiLock);
    return FNotifications;
}

std::vector<int> ScriptedPage::NotificationCodes() const {
    std::vector<int> codes;
    for (const TNotification& n : Notifications()) codes.push_back(n.Code());
    return codes;
}

void ScriptedPage::ClearRecords() {
    std::lock_guard<std::mutex> lock(FUiLock);
    FNotifications.clear();
    // Instead of erasing the base class's list, this remembers its size, and CallbackNames and
    // Callbacks skip entries before it. For example, if 3 commands were posted at the clear, the
    // next one, at index 3, is the first reported.
    FCallbackBase = Posted().size();
}

std::vector<std::string> ScriptedPage::CallbackNames() const {
    std::vector<std::string> names;
    const std::vector<TPostedCmd> posted = Posted();
    for (size_t i = FCallbackBase; i < posted.size(); ++i) names.push_back(posted[i].Name);
    return names;
}

std::vector<FakeWebComm::TPostedCmd> ScriptedPage::Callbacks(const std::string& AName) const {
    std::vector<TPostedCmd> found;
    const std::vector<TPostedCmd> posted = Posted();
    for (size_t i = FCallbackBase; i < posted.size(); ++i) {
        if (posted[i].Name == AName) found.push_back(posted[i]);
    }
    return found;
}

bool ScriptedPage::WaitForCallback(const std::string& AName, int ATimeoutMs, size_t ACount) const {
    return WaitUntil([&] { return Callbacks(AName).size() >= ACount; }, ATimeoutMs);
}

bool ScriptedPage::WaitForNotification(int ACode, int ATimeoutMs, size_t ACount) const {
    return WaitUntil(
        [&] {
            size_t n = 0;
            // The matching codes are recounted on every check. A notification with no values has
            // code -1, so it never matches a real code.
            for (int code : NotificationCodes()) n += code == ACode ? 1 : 0;
            return n >= ACount;
        },
        ATimeoutMs);
}

// Returns at once, without running any events, when APred already holds.
bool ScriptedPage::WaitUntil(const std::function<bool()>& APred, int ATimeoutMs) {
    if (APred()) return true;
    QDeadlineTimer deadline(ATimeoutMs);
    // Off the main thread the loop is not run, and APred is polled with 5 ms sleeps instead.
    if (!IsMainThread()) {
        while (!APred() && !deadline.hasExpired()) QThread::msleep(5);
        return APred();
    }
    // The loop runs the queued calls this waits for; a timer looks again every few ms.
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (APred() || deadline.hasExpired()) loop.quit();
    });
    poll.start();
    // exec runs unconditionally because APred was already checked above. The 5 ms timer is what
    // quits the loop.
    loop.exec();
    return APred();
}

void ScriptedPage::RunEventsFor(int AMs) {
    QDeadlineTimer deadline(AMs);
    // The predicate is the inner deadline itself, so events run for about AMs. The extra second
    // keeps WaitUntil's own deadline from ending the wait first.
    WaitUntil([&] { return deadline.hasExpired(); }, AMs + 1000);
}
