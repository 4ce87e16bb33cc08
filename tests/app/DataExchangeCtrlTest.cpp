/*
 * Tests the automation data control, which mirrors what the client outputs as its text and as its
 * native window title, and takes text beginning with ">>" as input. The fixture tests check the
 * text, the title, the input receiver and the control's placement inside a parent window. The X11
 * test starts an Xvfb server and runs this same test program again as a child with "--x11-child"
 * and a text. The child shows the control, prints its window id and waits. The parent then reads
 * the title with xprop and xdotool, and closes the child's stdin to end it.
 */
#include "app/DataExchangeCtrl.h"

#include <QApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// gtest builds a new fixture for each test, so each test starts with a fresh parent window and a
// control that has no receiver.
class DataExchangeCtrlTest : public ::testing::Test {
  protected:
    void SetUp() override { FWindow.resize(400, 300); }
    QWidget FWindow;
    TDataExchangeCtrl FCtrl{&FWindow};
};

// The default Display puts the control at (10,10), 2x2 pixels and hidden. OutputData prefixes "<<"
// to both the text and the window title. Display with a rectangle makes the control visible there.
TEST_F(DataExchangeCtrlTest, OutputIsTextAndNativeWindowTitle) {
    std::vector<std::string> inputs;
    FCtrl.SetOnInputData([&](const std::string& d) { inputs.push_back(d); });
    FCtrl.Display();
    FWindow.show();
    EXPECT_EQ(FCtrl.geometry(), QRect(10, 10, 2, 2));
    EXPECT_FALSE(FCtrl.isVisible());
    EXPECT_EQ(FCtrl.parentWidget(), &FWindow);

    FCtrl.OutputData("login|login");
    EXPECT_EQ(FCtrl.text().toStdString(), "<<login|login");
    // Only a native widget has a QWindow. The title checked next is what tools outside the process
    // see.
    ASSERT_NE(FCtrl.windowHandle(), nullptr) << "the control is a native window";
    EXPECT_EQ(FCtrl.windowHandle()->title().toStdString(), "<<login|login");
    FCtrl.OutputData("听力|play");
    EXPECT_EQ(FCtrl.windowHandle()->title().toStdString(), "<<听力|play");
    // Output begins with "<<", never ">>", so writing the control's own text never counts as
    // input.
    EXPECT_TRUE(inputs.empty()) << "the client's own output is not input";

    FCtrl.Display(QRect(0, 0, 50, 20));
    EXPECT_TRUE(FCtrl.isVisible());
    EXPECT_EQ(FCtrl.geometry(), QRect(0, 0, 50, 20));
}

// Only text starting with exactly ">>" is input, and the receiver gets the rest: ">>" gives "" and
// ">>>" gives ">". Text set before a receiver exists is lost, because nothing later reports
// ">>ignored…".
TEST_F(DataExchangeCtrlTest, TextBeginningWithTwoGreaterThanSignsIsInput) {
    std::vector<std::string> inputs;
    FCtrl.setText(">>ignored without a receiver");
    FCtrl.SetOnInputData([&](const std::string& d) { inputs.push_back(d); });
    for (const char* text : {">>start 第1题", ">>", "> >no", "x>>no", ">>>"})
        FCtrl.setText(QString::fromUtf8(text));
    EXPECT_EQ(inputs, std::vector<std::string>({"start 第1题", "", ">"}));
}

// Reads one line from the child's stdout, waiting up to AMs.
std::string ReadLine(QProcess& AProc, int AMs = 60000) {
    // waitForReadyRead can deliver part of a line, so this waits until a whole line is there. A
    // timeout gives an empty string.
    while (!AProc.canReadLine()) {
        if (!AProc.waitForReadyRead(AMs)) return {};
    }
    return AProc.readLine().trimmed().toStdString();
}

// Gives "<timeout>" instead of output when the tool hangs, so the comparisons that follow fail in
// a readable way.
std::string RunTool(const QString& AProgram, const QStringList& AArgs, const QProcessEnvironment& AEnv) {
    QProcess p;
    p.setProcessEnvironment(AEnv);
    p.start(AProgram, AArgs);
    if (!p.waitForFinished(60000)) return "<timeout>";
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
}

// On a real X server (Xvfb) the text can be read with xprop and xdotool.
TEST(DataExchangeCtrlX11Test, OrdinaryXToolsReadTheText) {
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    const QString xprop = QStandardPaths::findExecutable("xprop");
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    if (xvfb.isEmpty() || xprop.isEmpty() || xdotool.isEmpty())
        GTEST_SKIP() << "Xvfb, xprop or xdotool missing";

    QProcess server;
    // With -displayfd 1, Xvfb picks a free display number and writes it on its stdout. ReadLine
    // reads it there, and ":" alone means no number came.
    server.start(xvfb, {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
    ASSERT_TRUE(server.waitForStarted(30000));
    const std::string display = ":" + ReadLine(server);
    ASSERT_NE(display, ":");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    // Forces the child onto the X server just started, whatever platform the test itself runs on.
    env.insert("QT_QPA_PLATFORM", "xcb");
    QProcess child;
    child.setProcessEnvironment(env);
    // The child is this test program itself, switched to RunX11Child by its first argument.
    child.start(QCoreApplication::applicationFilePath(), {"--x11-child", "login|login"});
    const std::string wid = ReadLine(child);
    ASSERT_FALSE(wid.empty()) << child.readAllStandardError().toStdString();

    const std::string prop = RunTool(xprop, {"-id", QString::fromStdString(wid), "_NET_WM_NAME"}, env);
    EXPECT_EQ(prop, "_NET_WM_NAME(UTF8_STRING) = \"<<login|login\"");
    EXPECT_EQ(RunTool(xdotool, {"getwindowname", QString::fromStdString(wid)}, env), "<<login|login");
    const std::string found = RunTool(xdotool, {"search", "--name", "^<<login"}, env);
    // xdotool search prints window ids in decimal while the child printed hex, so the id is
    // converted with base 16 first; for example "0x1a00003" becomes 27262979.
    EXPECT_NE(found.find(std::to_string(std::stoul(wid, nullptr, 16))), std::string::npos) << found;

    child.closeWriteChannel();  // the child quits when its stdin closes
    EXPECT_TRUE(child.waitForFinished(30000));
    server.terminate();
    server.waitForFinished(30000);
}

}  // namespace

// The X11 child: a window with the control, its id on stdout, then wait for
// stdin to close.
int RunX11Child(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(200, 100);
    TDataExchangeCtrl ctrl(&window);
    ctrl.Display();
    window.show();
    // argv[1] is "--x11-child", and argv[2] is the text to output.
    ctrl.OutputData(argc > 2 ? argv[2] : "");
    // Printed as 0x-prefixed hex, which xprop -id accepts. The flush lets the parent's ReadLine
    // see it while the child keeps running.
    std::printf("0x%llx\n", static_cast<unsigned long long>(ctrl.winId()));
    std::fflush(stdout);
    // Descriptor 0 becomes readable at end of file once the parent closes its write channel, and
    // that quits the event loop.
    QSocketNotifier stdinClosed(0, QSocketNotifier::Read);
    QObject::connect(&stdinClosed, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    return QApplication::exec();
}
