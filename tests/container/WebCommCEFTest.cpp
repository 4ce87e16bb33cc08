/*
 * Drives a real TWebCommCEF view in a shown parent widget against pages written to a temporary
 * folder. Pages call the client through cef.exten.object().SendCmd, which lands in the receiver
 * that Listen installs; the fixture records each call in FCalls and answers from FHandlers. The
 * client calls page functions with PostCmd, and each load end arrives as a ":PageLoadCompleted"
 * call. The view works asynchronously, so checks pump events with PumpUntil until the expected
 * calls appear or a minute passes.
 */
#include "container/uContainerCommCEF.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>
#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/InvokeHelper.h"
#include "support/LogCapture.h"

namespace {

// WaitForMoreEvents lets each turn sleep up to 50 ms for an event instead of spinning.
bool PumpUntil(const std::function<bool()>& APred, int AMs = 60000) {
    QDeadlineTimer deadline(AMs);
    while (!APred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// The page's side: send(name, args) and a function the client calls back.
const char* const kPageHead = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><script>
function send(n, a) { return cef.exten.object().SendCmd(n, a); }
function Echo(s) { var r = send('echo', s); send('back', r); }
function OnPlayEnd(s) { send('got', typeof s + ':' + s.length); }
</script></head>)";

struct TCall {
    std::string Name;
    std::string Args;
};

// A container inside a shown parent, pages in a temporary folder, and a
// receiver that records every command and answers from a table.
class WebCommCEFTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(FDir.isValid());
        FParent.resize(800, 600);
        FParent.show();
        // Only FDir is a page folder; FOutside is left out on purpose for the refusal test.
        FComm = std::make_unique<TWebCommCEF>(0, &FParent);
        FComm->SetPageFolders([this] { return std::vector<std::string>{FDir.path().toStdString()}; });
    }

    std::string WritePage(const std::string& AName, const std::string& ABody, bool AWithHead = true,
                          const QTemporaryDir* AIn = nullptr) {
        // Writes into FDir unless another folder is given; pass AWithHead false for script files,
        // which must not start with the HTML head.
        const QString path = (AIn ? AIn : &FDir)->filePath(QString::fromStdString(AName));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString((AWithHead ? std::string(kPageHead) : std::string()) + ABody));
        return path.toStdString();
    }

    void Listen() {
        // Until this runs there is no receiver, and SendCmd in the page returns empty text.
        FComm->SetOnRecvCmd([this](const std::string& n, const std::string& a) {
            FCalls.push_back({n, a});
            auto it = FHandlers.find(n);
            // A name with no handler is answered with empty text.
            return it == FHandlers.end() ? std::string() : it->second(a);
        });
    }

    int Count(const std::string& AName) const {
        int n = 0;
        for (const auto& c : FCalls) n += c.Name == AName;
        return n;
    }
    // Most recent call of that name, or nullptr; callers check the count first.
    const TCall* Last(const std::string& AName) const {
        for (auto it = FCalls.rbegin(); it != FCalls.rend(); ++it)
            if (it->Name == AName) return &*it;
        return nullptr;
    }
    bool WaitFor(const std::string& AName, int ACount = 1) {
        return PumpUntil([&] { return Count(AName) >= ACount; });
    }
    bool LoadAndWait(const std::string& APath) {
        // The count before loading makes the wait for one new load end, not for any earlier one.
        int before = Count(":PageLoadCompleted");
        return FComm->Load(APath) && WaitFor(":PageLoadCompleted", before + 1);
    }

    QTemporaryDir FDir;  // our pages
    QTemporaryDir FOutside;
    // Declared before FComm, so FComm is destroyed first while its parent still exists.
    QWidget FParent;
    std::unique_ptr<TWebCommCEF> FComm;
    std::vector<TCall> FCalls;
    std::map<std::string, std::function<std::string(const std::string&)>> FHandlers;
};

TEST_F(WebCommCEFTest, CommandsBeforeAReceiverAnswerEmptyAndMissingArgumentsAreEmpty) {
    EXPECT_EQ(FComm->Chromium()->contextMenuPolicy(), Qt::NoContextMenu);
    EXPECT_EQ(FComm->GetContainer(), FComm->Chromium());
    // An inline script calls while the page is still loading, before any
    // receiver exists; it sees an empty string.
    const std::string page = WritePage("early.html", R"(<body><script>
        var r = send('early', 'x');
        document.title = 'r=' + r + '|' + typeof r + '|' + typeof cef.exten.test_param;
        cef.exten.test_param = 'ignored';
        </script></body></html>)");
    ASSERT_TRUE(FComm->Load(page));
    EXPECT_TRUE(FComm->ContainerBusy());
    EXPECT_FALSE(FComm->IsDocumentComplete());
    ASSERT_TRUE(PumpUntil([&] { return FComm->IsDocumentComplete(); }));
    EXPECT_TRUE(FComm->LoadPageSuccess());
    EXPECT_FALSE(FComm->ContainerBusy());
    // The title is set before the script assigns test_param, so it shows the early call returning
    // an empty string and the property absent at that point.
    EXPECT_EQ(FComm->Chromium()->title().toStdString(), "r=|string|undefined");

    Listen();
    FHandlers["one"] = [](const std::string&) { return std::string("answer"); };
    // SendCmd with one argument gives empty args; with none the name is empty too, and the call is
    // still delivered, with no handler and so an empty answer.
    FComm->Chromium()->page()->runJavaScript(
        "var r1 = cef.exten.object().SendCmd('one'); var r0 = cef.exten.object().SendCmd();"
        "send('result', r1 + '|' + r0);");
    ASSERT_TRUE(WaitFor("result"));
    ASSERT_EQ(Count("one"), 1);
    EXPECT_EQ(Last("one")->Args, "");
    ASSERT_EQ(Count(""), 1);
    EXPECT_EQ(Last("result")->Args, "answer|");
}

TEST_F(WebCommCEFTest, TextSurvivesBothDirections) {
    Listen();
    FHandlers["echo"] = [](const std::string& a) { return a; };
    ASSERT_TRUE(LoadAndWait(WritePage("echo.html", "<body></body></html>")));

    std::string big;
    while (big.size() < (1u << 20)) big += "考试 it's a \"test\" \\ path\r\n🎧";
    const std::vector<std::string> texts = {
        "",
        "中文考试：听力与口语",
        "it's \"quoted\" ''",
        R"(back\slash \n \' \\)",
        "CR\rLF\nCRLF\r\n",
        "</script><script>throw 1</script>",
        "\xE2\x80\xA8 line and paragraph separators \xE2\x80\xA9",
        R"({"json":[1,2,{"a":"b"}]})",
        big,
    };
    for (const std::string& text : texts) {
        const int before = Count("back");
        // PostCmd reports "execute js success!" once the call is sent and does not wait for the
        // page, so CmdBusy is already false.
        ASSERT_EQ(FComm->PostCmd("Echo", text), "execute js success!");
        EXPECT_FALSE(FComm->CmdBusy());
        ASSERT_TRUE(WaitFor("back", before + 1)) << text.substr(0, 40);
        // EXPECT_TRUE on == rather than EXPECT_EQ keeps a failing 1 MiB text out of the failure
        // message.
        EXPECT_TRUE(Last("echo")->Args == text) << "client to page: " << text.substr(0, 40);
        EXPECT_TRUE(Last("back")->Args == text) << "page to client: " << text.substr(0, 40);
    }
}

TEST_F(WebCommCEFTest, PostCmdWithEmptyArgumentsCallsThePageFunctionWithEmptyText) {
    Listen();
    ASSERT_TRUE(LoadAndWait(WritePage("play.html", "<body></body></html>")));
    EXPECT_EQ(FComm->PostCmd("OnPlayEnd", ""), "execute js success!");
    ASSERT_TRUE(WaitFor("got"));
    EXPECT_EQ(Last("got")->Args, "string:0");
}

TEST_F(WebCommCEFTest, EveryLoadEndIsDeliveredAlsoForInnerFrames) {
    Listen();
    const std::string inner =
        WritePage("inner.html", "<body><script>send('fromframe', 'hi');</script></body></html>");
    const std::string outer =
        WritePage("outer.html", "<body><iframe src=\"inner.html\"></iframe></body></html>");
    // The outer page plus its iframe give two load ends, each with empty args.
    ASSERT_TRUE(FComm->Load(outer));
    EXPECT_EQ(FComm->PagePath(), outer);
    ASSERT_TRUE(PumpUntil([&] { return Count(":PageLoadCompleted") >= 2 && FComm->IsDocumentComplete(); }));
    EXPECT_EQ(Count("fromframe"), 1) << "an inner frame reaches the client too";
    EXPECT_EQ(Last(":PageLoadCompleted")->Args, "");
    EXPECT_TRUE(FComm->LoadPageSuccess());

    // The main frame's load end arrives last; loading a plain page again
    // delivers exactly one more.
    ASSERT_TRUE(LoadAndWait(inner));
    EXPECT_EQ(Count(":PageLoadCompleted"), 3);
    (void)inner;
}

TEST_F(WebCommCEFTest, ALoadErrorClearsSuccessAndLeavesTheContainerUsable) {
    Listen();
    ASSERT_TRUE(LoadAndWait(WritePage("ok.html", "<body></body></html>")));
    ASSERT_TRUE(FComm->LoadPageSuccess());

    const std::string missing = FDir.filePath("missing page.html").toStdString();
    // A missing file still completes the document, but clears LoadPageSuccess and sends no load
    // end.
    ASSERT_TRUE(FComm->Load(missing));
    ASSERT_TRUE(PumpUntil([&] { return FComm->IsDocumentComplete(); }));
    EXPECT_FALSE(FComm->LoadPageSuccess());
    EXPECT_FALSE(FComm->ContainerBusy());
    EXPECT_EQ(Count(":PageLoadCompleted"), 1) << "a failed page is not reported as loaded";

    // With an error page set, it is shown instead.
    const std::string errorPage = WritePage("error.html", "<body>error</body></html>");
    // With an error page set, the same failed load shows it, sends a load end, and PagePath names
    // the error page.
    FComm->SetErrorPage(errorPage);
    ASSERT_TRUE(FComm->Load(missing));
    ASSERT_TRUE(WaitFor(":PageLoadCompleted", 2));
    EXPECT_EQ(FComm->PagePath(), errorPage);

    // An empty name loads nothing and keeps the container busy.
    EXPECT_FALSE(FComm->Load("   "));
    EXPECT_TRUE(FComm->ContainerBusy());
}

TEST_F(WebCommCEFTest, OnlyOurFilesAreShownOrLoadedAndOnlyTheyReachTheClient) {
    LogCapture log;
    Listen();
    // Files elsewhere that call the client as soon as they run, and a link
    // among our pages that leads to one of them.
    const std::string outsidePage = WritePage(
        "outside.html", "<body><script>send('evil', 'page');</script></body></html>", true, &FOutside);
    WritePage("outside.js", "send('evil', 'script');", false, &FOutside);
    // A link inside our folder that points outside is refused too, so the check follows where the
    // file really is, not its name.
    ASSERT_TRUE(QFile::link(QString::fromStdString(outsidePage), FDir.filePath("link.html")));
    const std::string outsideUrl =
        QUrl::fromLocalFile(QString::fromStdString(outsidePage)).toString().toStdString();
    const std::string outsideDir = QUrl::fromLocalFile(FOutside.path()).toString().toStdString();

    // Loaded by the client itself: refused, and the container is idle.
    EXPECT_FALSE(FComm->Load(outsidePage));
    EXPECT_FALSE(FComm->Load(FDir.filePath("link.html").toStdString()));
    // A "../" path out of our folder is refused as well.
    EXPECT_FALSE(FComm->Load(
        FDir.filePath("../" + QFileInfo(FOutside.path()).fileName() + "/outside.html").toStdString()));
    EXPECT_FALSE(FComm->ContainerBusy());
    EXPECT_TRUE(FComm->IsDocumentComplete());

    // Our page tries every road out; its own files still load.
    WritePage("own.js", "send('own', 'script');", false);
    const std::string page = WritePage("ours.html", R"(<body>
        <iframe src=")" + outsideUrl + R"("></iframe><iframe src="link.html"></iframe>
        <script src=")" + outsideDir + R"(/outside.js"></script><script src="own.js"></script>
        <script>
        window.open(')" + outsideUrl + R"('); window.open('ours.html');
        window.onload = function() { send('done', location.pathname); };
        function Report() { send('where', location.pathname); }
        </script></body></html>)");
    ASSERT_TRUE(LoadAndWait(page));
    ASSERT_TRUE(WaitFor("done"));
    EXPECT_EQ(Count("own"), 1);
    EXPECT_EQ(Count(":PageLoadCompleted"), 1) << "our page, and nothing else, loaded";
    // Both window.open calls are logged as new-window requests.
    EXPECT_EQ(log.Count("new window (type"), 2);
    EXPECT_TRUE(log.Contains("[ERR]", "inner frame navigation to " + outsideUrl + " refused"));
    EXPECT_TRUE(log.Contains("[ERR]", "/outside.js refused"));

    // The page itself navigates away: refused, it stays.
    FComm->Chromium()->page()->runJavaScript(QString::fromStdString("location.href = '" + outsideUrl + "';"));
    FComm->Chromium()->page()->runJavaScript("setTimeout(Report, 500);");
    ASSERT_TRUE(WaitFor("where"));
    EXPECT_NE(Last("where")->Args.find("ours.html"), std::string::npos);
    // Last("evil") is nullptr when the count is 0; the streamed text is only evaluated on failure,
    // when such a call exists.
    EXPECT_EQ(Count("evil"), 0) << Last("evil")->Args;
}

TEST_F(WebCommCEFTest, TheReceiverMayRunANestedEventLoopWhileThePageWaits) {
    Listen();
    TInvokeHelper helper;
    ASSERT_TRUE(helper.Init());
    // The handler blocks inside SendCmd in a nested loop. Work queued through InvokeAsync runs in
    // that loop and posts OnPlayEnd, which the page only handles after SendCmd has returned, so
    // "got" is recorded after "result".
    FHandlers["slow"] = [&](const std::string&) {
        bool flag = false;
        // Work queued for the main thread runs while the page is blocked.
        helper.InvokeAsync({}, [&](const TVarArray&) {
            FComm->PostCmd("OnPlayEnd", "abc");  // runs after SendCmd has returned
            flag = true;
        });
        QEventLoop loop;
        while (!flag) loop.processEvents(QEventLoop::WaitForMoreEvents);
        return std::string("after-wait");
    };
    ASSERT_TRUE(LoadAndWait(WritePage("slow.html", "<body></body></html>")));
    FComm->Chromium()->page()->runJavaScript("send('result', send('slow', ''));");
    ASSERT_TRUE(WaitFor("got"));
    ASSERT_EQ(Count("result"), 1);
    EXPECT_EQ(Last("result")->Args, "after-wait");
    // The page function posted during the wait ran after the command returned.
    EXPECT_EQ(Last("got")->Args, "string:3");
    // Compares the two calls' positions in FCalls through pointer offsets: "result" comes first.
    EXPECT_LT(&*Last("result") - &FCalls[0], &*Last("got") - &FCalls[0]);
}

TEST_F(WebCommCEFTest, APagesOwnPromptIsStillADialog) {
    Listen();
    ASSERT_TRUE(LoadAndWait(WritePage("prompt.html", "<body></body></html>")));
    QTimer answer;
    // Every 20 ms, looks for a modal input dialog and accepts it with "typed", which the prompt
    // then returns.
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
            dialog->setTextValue(QStringLiteral("typed"));
            dialog->accept();
        }
    });
    answer.start(20);
    FComm->Chromium()->page()->runJavaScript("send('prompted', prompt('Your name?', 'x'));");
    ASSERT_TRUE(WaitFor("prompted"));
    EXPECT_EQ(Last("prompted")->Args, "typed");
}

TEST_F(WebCommCEFTest, BackspaceEditsTextAndNeverNavigatesBack) {
    Listen();
    const std::string first = WritePage("first.html", "<body>first</body></html>");
    // Two loads give a history to go back to; Focus puts the caret after "abc".
    const std::string second = WritePage("second.html", R"(<body><input id="t" value="abc">
        <script>function Report() { send('value', document.getElementById('t').value + '|' + location.pathname); }
        function Focus() { var t = document.getElementById('t'); t.focus(); t.setSelectionRange(3, 3);
                           send('focused', String(document.activeElement === t)); }</script></body></html>)");
    ASSERT_TRUE(LoadAndWait(first));
    ASSERT_TRUE(LoadAndWait(second));
    FComm->Chromium()->setFocus();
    FComm->PostCmd("Focus", "");
    ASSERT_TRUE(WaitFor("focused"));

    // The main window's key filter hands Backspace over.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier, QStringLiteral("\b"));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Backspace, Qt::NoModifier, QStringLiteral("\b"));
    // GetBrowserMsg takes Backspace over and returns true; other keys such as A it leaves alone.
    EXPECT_TRUE(FComm->GetBrowserMsg(&press));
    // The release goes straight to the view's focus proxy to finish the key stroke.
    QCoreApplication::sendEvent(FComm->Chromium()->focusProxy(), &release);
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    EXPECT_FALSE(FComm->GetBrowserMsg(&other));

    // Key input reaches the renderer asynchronously: ask until it shows.
    ASSERT_TRUE(PumpUntil([&] {
        const int before = Count("value");
        FComm->PostCmd("Report", "");
        // Each poll posts Report and waits for its answer; done when the value reads "ab", one
        // character deleted.
        return WaitFor("value", before + 1) && Last("value")->Args.rfind("ab|", 0) == 0;
    }));

    // A back request from the page is refused: a later report still comes
    // from the second page and no further page load happens.
    const int loads = Count(":PageLoadCompleted");
    // history.back() from the page, then a report a second later.
    FComm->Chromium()->page()->runJavaScript("history.back(); setTimeout(Report, 1000);");
    const int before = Count("value");
    ASSERT_TRUE(WaitFor("value", before + 1));
    EXPECT_NE(Last("value")->Args.find("second.html"), std::string::npos);
    EXPECT_EQ(Count(":PageLoadCompleted"), loads);
}

TEST_F(WebCommCEFTest, DevToolsOpenInTheirOwnWindow) {
    ASSERT_TRUE(PumpUntil([&] { return FComm->IsDocumentComplete(); }));
    auto devToolsWindows = [] {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            n += w->isVisible() && w->windowTitle() == QStringLiteral("DevTools");
        return n;
    };
    FComm->ShowDevTools();
    // The second call must not open a second window.
    FComm->ShowDevTools();  // a second call reuses the window
    EXPECT_EQ(devToolsWindows(), 1);
    // Destroying the container also closes its tools window.
    FComm.reset();
    EXPECT_EQ(devToolsWindows(), 0) << "the tools close with the container";
}

TEST(TWebCommCEFFactoryTest, CreatesInsideTheGivenParentAndSurvivesItsParent) {
    auto parent = std::make_unique<QWidget>();
    // Create builds the view with the given widget as parent.
    std::unique_ptr<TWebCommBase> comm = TWebCommCEF::Create(42, parent.get());
    ASSERT_NE(comm, nullptr);
    auto* view = static_cast<QWebEngineView*>(comm->GetContainer());
    EXPECT_EQ(view->parentWidget(), parent.get());
    EXPECT_TRUE(comm->IsDocumentComplete());
    EXPECT_FALSE(comm->ContainerBusy());
    EXPECT_FALSE(comm->CmdBusy());
    // Once the parent is gone the object itself remains: it has no container, PostCmd returns
    // empty text and Load refuses.
    parent.reset();  // the view goes with its parent
    EXPECT_EQ(comm->GetContainer(), nullptr);
    EXPECT_EQ(comm->PostCmd("OnPlayEnd", ""), "");
    EXPECT_FALSE(comm->Load("/tmp/x.html"));
}

}  // namespace
