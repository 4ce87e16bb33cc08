// The invigilator's view of the room test: a WebSocket client that signs in
// to examroom's dashboard as its page does, keeps every seat view it is
// pushed, signs in again when the room comes back after a restart, and sends
// the page's commands. It runs a Qt event loop on a thread of its own; the
// test thread reads what it saw under a lock.
#pragma once

#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace roomexam {

class TDashboardWatcher {
  public:
    // Test thread.
    TDashboardWatcher(int APort, std::string APassword) : FPort(APort), FPassword(std::move(APassword)) {
        FThread.reset(QThread::create([this] { Run(); }));
        FThread->start();
        std::unique_lock<std::mutex> lock(FLock);
        FChanged.wait(lock, [this] { return FSocket != nullptr; });
    }
    // Test thread.
    ~TDashboardWatcher() {
        QMetaObject::invokeMethod(
            FSocket, [this] { FLoop->quit(); }, Qt::QueuedConnection);
        FThread->wait();
    }
    TDashboardWatcher(const TDashboardWatcher&) = delete;
    TDashboardWatcher& operator=(const TDashboardWatcher&) = delete;

    // Test thread: the status texts the dashboard showed for a seat, each
    // change once, oldest first.
    std::vector<std::string> Messages(const std::string& ASeat) {
        std::lock_guard<std::mutex> lock(FLock);
        return FMessages[ASeat];
    }
    // Test thread: how often the dashboard accepted the password.
    int SignIns() {
        std::lock_guard<std::mutex> lock(FLock);
        return FSignIns;
    }

    // Test thread: presses a button of the page (ACmd for ASeat, or for the
    // room with ASeat empty) and waits for the room's answer. False when the
    // room refused it or did not answer; AMessage holds the answer.
    bool Command(const std::string& ACmd, const std::string& ASeat, std::string& AMessage, int AMs) {
        std::unique_lock<std::mutex> lock(FLock);
        const int id = ++FLastId;
        const std::string text =
            nlohmann::json{{"type", "cmd"}, {"id", id}, {"cmd", ACmd}, {"seat", ASeat}}.dump();
        QMetaObject::invokeMethod(
            FSocket, [this, text] { FSocket->sendTextMessage(QString::fromStdString(text)); },
            Qt::QueuedConnection);
        if (!FChanged.wait_for(lock, std::chrono::milliseconds(AMs),
                               [&] { return FResults.count(id) > 0; })) {
            AMessage = "no answer";
            return false;
        }
        AMessage = FResults[id].second;
        return FResults[id].first;
    }

  private:
    // Watcher thread.
    void Run() {
        QEventLoop loop;
        QWebSocket socket;
        QTimer retry;
        retry.setSingleShot(true);
        retry.setInterval(300);
        const QUrl url(QString("ws://127.0.0.1:%1/live").arg(FPort));
        QObject::connect(&retry, &QTimer::timeout, &socket, [&] { socket.open(url); });
        // The room may be restarting: try again until it answers.
        QObject::connect(&socket, &QWebSocket::disconnected, &retry, [&] { retry.start(); });
        QObject::connect(&socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), &retry,
                         [&](QAbstractSocket::SocketError) { retry.start(); });
        QObject::connect(&socket, &QWebSocket::connected, &socket, [&] {
            socket.sendTextMessage(
                QString::fromStdString(nlohmann::json{{"type", "signin"}, {"password", FPassword}}.dump()));
        });
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
                         [this](const QString& AText) { Take(AText.toStdString()); });
        {
            std::lock_guard<std::mutex> lock(FLock);
            FLoop = &loop;
            FSocket = &socket;
        }
        FChanged.notify_all();
        socket.open(url);
        loop.exec();
        socket.close();
    }

    // Watcher thread.
    void Take(const std::string& AText) {
        const nlohmann::json m = nlohmann::json::parse(AText, nullptr, false);
        if (!m.is_object()) return;
        const std::string type = m.value("type", "");
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (type == "signedin") {
                ++FSignIns;
            } else if (type == "seat" && m.contains("seat")) {
                Note(m["seat"]);
            } else if (type == "state") {
                for (const nlohmann::json& seat : m.value("seats", nlohmann::json::array())) Note(seat);
            } else if (type == "result") {
                FResults[m.value("id", 0)] = {m.value("ok", false), m.value("message", "")};
            }
        }
        FChanged.notify_all();
    }
    // Watcher thread, under FLock.
    void Note(const nlohmann::json& AView) {
        if (!AView.is_object()) return;
        std::vector<std::string>& seen = FMessages[AView.value("Id", "")];
        const std::string message = AView.value("Message", "");
        if (!message.empty() && (seen.empty() || seen.back() != message)) seen.push_back(message);
    }

    const int FPort;
    const std::string FPassword;
    std::unique_ptr<QThread> FThread;
    std::mutex FLock;
    std::condition_variable FChanged;
    QEventLoop* FLoop = nullptr;    // the watcher thread's, set once
    QWebSocket* FSocket = nullptr;  // the watcher thread's, set once
    std::map<std::string, std::vector<std::string>> FMessages;
    std::map<int, std::pair<bool, std::string>> FResults;
    int FSignIns = 0;
    int FLastId = 0;
};

}  // namespace roomexam
