/*
 * Serves the invigilator's browser dashboard on the main Qt thread: three embedded files with a
 * restrictive content policy, and /live upgraded to a WebSocket. Each socket is a numbered client
 * that must sign in with the configured password within kSignInSeconds or is closed; signed-in
 * clients get the feed's snapshot and updates and may send commands. Commands run on a two-thread
 * pool, since LogoutSeat waits for the seat; results and feed messages come back through
 * PostToMain with a weak reference to FAlive.
 */
#include "room/uRoomDashboard.h"

#include <QFile>
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "foundation/uLogger.h"
#include "foundation/uMainThread.h"
#include "room/uDashboardFeed.h"
#include "room/uExamRoom.h"
#include "room/uRoomWorkers.h"

namespace {

// 64 × 1024 = 65536 bytes, used for both whole messages and single frames.
constexpr quint64 kMaxMessage = quint64{64} * 1024;

QByteArray Resource(const char* AName) {
    QFile f(QStringLiteral(":/dashboard/") + QLatin1String(AName));
    // A missing resource gives an empty body rather than an error.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The Host header as the browser sent it, when it is a plain host[:port];
// anything else stays out of the policy header.
QByteArray SafeHost(const QHttpServerRequest& ARequest) {
    // "host-1:8080" passes; "a b" or "x;y" gives "", leaving connect-src at 'self' only.
    QByteArray host = ARequest.value("Host");
    if (host.isEmpty() || host.size() > 255) return {};
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == ':' || c == '-' || c == '[' || c == ']';
        if (!ok) return {};
    }
    return host;
}

QHttpServerResponse Page(const QHttpServerRequest& ARequest, const char* AName, const char* AType) {
    QHttpServerResponse r(QByteArray(AType), Resource(AName));
    QByteArray connect = "connect-src 'self'";
    const QByteArray host = SafeHost(ARequest);
    // Lets the page open its WebSocket to the host the browser used.
    if (!host.isEmpty()) connect += " ws://" + host;
    // Our own script and style only: a text that slipped through unescaped
    // still could not run.
    r.setHeader("Content-Security-Policy",
                "default-src 'none'; script-src 'self'; style-src 'self'; " + connect +
                    "; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    r.setHeader("X-Content-Type-Options", "nosniff");
    r.setHeader("X-Frame-Options", "DENY");
    r.setHeader("Referrer-Policy", "no-referrer");
    r.setHeader("Cache-Control", "no-store");
    return r;
}

// Compares in time independent of where the texts differ.
bool SamePassword(const std::string& AGiven, const std::string& AExpected) {
    // Differing lengths start diff at 1. The loop runs over the given text and indexes the
    // expected one modulo its length, so a shorter expected text is never overrun. An empty
    // expected password never matches.
    unsigned char diff = AGiven.size() == AExpected.size() ? 0 : 1;
    for (size_t i = 0; i < AGiven.size(); ++i)
        diff |= static_cast<unsigned char>(AGiven[i] ^ AExpected[i % std::max<size_t>(1, AExpected.size())]);
    return diff == 0 && !AExpected.empty();
}

// Strings and integers as text; anything else, even a bool, gives "".
std::string Text(const nlohmann::json& AObj, const char* AName) {
    auto it = AObj.find(AName);
    if (it == AObj.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return {};
}

// Missing or non-integer members give 0.
long long Number(const nlohmann::json& AObj, const char* AName) {
    auto it = AObj.find(AName);
    return it != AObj.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

}  // namespace

TRoomDashboard::TRoomDashboard(TExamRoom& ARoom, int APollMs) : FRoom(ARoom), FPollMs(APollMs) {
    std::weak_ptr<const void> alive = FAlive;
    FFeed = std::make_unique<TDashboardFeed>(
        FRoom,
        [this, alive](int AClient, std::string AMessage) {
            // The feed may call from its own thread; the message is moved into a task that runs
            // Deliver on the main thread.
            PostToMain(alive, [this, AClient, m = std::move(AMessage)] { Deliver(AClient, m); });
        },
        FPollMs);
}

TRoomDashboard::~TRoomDashboard() {
    Stop();
}

void TRoomDashboard::Mark(const TRoomChange& AChange) {
    FFeed->Mark(AChange);
}

quint16 TRoomDashboard::Start(std::string& AError) {
    AssertMainThread("TRoomDashboard::Start");
    const TRoomSettings& s = FRoom.Settings();
    // Without a password the dashboard is not started at all; 0 with AError reports it.
    if (s.DashboardPassword.empty()) {
        AError = "no [Dashboard] Password: the dashboard stays off";
        return 0;
    }
    QHostAddress address;
    if (!address.setAddress(QString::fromStdString(s.DashboardListen))) {
        AError = "[Dashboard] Listen is not an address: " + s.DashboardListen;
        return 0;
    }
    FHttp = std::make_unique<QHttpServer>();
    FHttp->route(
        "/", [](const QHttpServerRequest& r) { return Page(r, "index.html", "text/html; charset=utf-8"); });
    FHttp->route("/dashboard.js", [](const QHttpServerRequest& r) {
        return Page(r, "dashboard.js", "text/javascript; charset=utf-8");
    });
    FHttp->route("/dashboard.css", [](const QHttpServerRequest& r) {
        return Page(r, "dashboard.css", "text/css; charset=utf-8");
    });
    // Qt hands an upgrade request to its WebSocket server only when a route
    // takes it; that route must then write nothing.
    FHttp->route("/live", [](const QHttpServerRequest& r, QHttpServerResponder&& AResponder) {
        // A non-upgrade request gets 400; an upgrade request gets nothing written, so Qt can hand
        // it to its WebSocket server.
        if (r.value("Upgrade").compare("websocket", Qt::CaseInsensitive) != 0)
            AResponder.write(QHttpServerResponder::StatusCode::BadRequest);
    });
    connect(FHttp.get(), &QHttpServer::newWebSocketConnection, this, &TRoomDashboard::OnNewSocket);
    const quint16 port = FHttp->listen(address, static_cast<quint16>(s.DashboardPort));
    // FHttp is reset on failure, so Stop later finds no server.
    if (port == 0) {
        AError = "cannot listen on " + s.DashboardListen + ":" + std::to_string(s.DashboardPort);
        FHttp.reset();
        return 0;
    }
    // The pool and the feed start only after listening succeeded.
    FCommands = std::make_unique<TRoomWorkers>(2);
    FFeed->Start();
    GlobalLogInfo("examroom: dashboard on http://%s:%u/", s.DashboardListen.c_str(), port);
    return port;
}

void TRoomDashboard::Stop() {
    AssertMainThread("TRoomDashboard::Stop");
    // The feed stops first so no new messages are posted.
    FFeed->Stop();
    if (FCommands) FCommands->Stop();
    for (auto& [id, c] : FClients) {
        // Disconnected first, so closing does not fire Drop, which would erase from FClients while
        // this loop walks it.
        c.Socket->disconnect(this);
        c.Socket->close();
    }
    FClients.clear();
    FHttp.reset();
    FCommands.reset();
}

void TRoomDashboard::OnNewSocket() {
    // Drains every pending connection on each signal.
    while (FHttp && FHttp->hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = FHttp->nextPendingWebSocketConnection();
        if (!socket) break;
        const int id = FNextClient++;
        socket->setMaxAllowedIncomingMessageSize(kMaxMessage);
        socket->setMaxAllowedIncomingFrameSize(kMaxMessage);
        connect(socket.get(), &QWebSocket::textMessageReceived, this,
                [this, id](const QString& t) { OnText(id, t); });
        connect(socket.get(), &QWebSocket::binaryMessageReceived, this, [this, id](const QByteArray&) {
            Send(id, R"({"type":"error","message":"只接受文本消息"})");
        });
        connect(socket.get(), &QWebSocket::disconnected, this, [this, id] { Drop(id); });
        FClients[id].Socket = std::move(socket);
        // The timer looks the client up by id, so a client already dropped is ignored; ids only
        // grow, so it never closes a newer client.
        QTimer::singleShot(kSignInSeconds * 1000, this, [this, id] {
            auto it = FClients.find(id);
            if (it != FClients.end() && !it->second.SignedIn) it->second.Socket->close();
        });
    }
}

void TRoomDashboard::Drop(int AClient) {
    auto it = FClients.find(AClient);
    if (it == FClients.end()) return;
    // Called from the socket's own signal: it goes once the signal returns.
    it->second.Socket->disconnect(this);
    // Released from the map's owner and deleted later, because Drop runs inside this socket's own
    // signal.
    it->second.Socket.release()->deleteLater();
    FClients.erase(it);
}

void TRoomDashboard::OnText(int AClient, const QString& AText) {
    auto it = FClients.find(AClient);
    if (it == FClients.end()) return;
    TClient& client = it->second;
    const std::string peer = client.Socket->peerAddress().toString().toStdString();
    const nlohmann::json msg = nlohmann::json::parse(AText.toStdString(), nullptr, false);
    if (!msg.is_object()) return Send(AClient, R"({"type":"error","message":"消息无效"})");
    const std::string type = Text(msg, "type");
    // Any first message other than a correct signin is refused and the socket closed. A successful
    // sign-in then asks the feed for a snapshot for this client alone.
    if (!client.SignedIn) {
        if (type != "signin" || !SamePassword(Text(msg, "password"), FRoom.Settings().DashboardPassword)) {
            GlobalLogWarning("examroom: dashboard sign-in refused from %s", peer.c_str());
            Send(AClient, R"({"type":"denied","message":"密码错误"})");
            client.Socket->close();
            return;
        }
        client.SignedIn = true;
        GlobalLogInfo("examroom: dashboard client %d signed in from %s", AClient, peer.c_str());
        Send(AClient, R"({"type":"signedin"})");
        FFeed->RequestSnapshot(AClient);
        return;
    }
    if (type != "cmd") return Send(AClient, R"({"type":"error","message":"未知消息"})");
    GlobalLogInfo("examroom: dashboard command %s (seat %s) from %s", Text(msg, "cmd").c_str(),
                  Text(msg, "seat").c_str(), peer.c_str());
    // FCommands is null before Start and after Stop; the refusal still echoes the command's id so
    // the page can pair it.
    const bool posted = FCommands && FCommands->Post([this, AClient, msg] { RunCommand(AClient, msg); });
    if (!posted) {
        const nlohmann::json r = {
            {"type", "result"}, {"id", Number(msg, "id")}, {"ok", false}, {"message", "考场服务正在关闭"}};
        Send(AClient, r.dump());
    }
}

void TRoomDashboard::RunCommand(int AClient, const nlohmann::json& ACmd) {
    const std::string cmd = Text(ACmd, "cmd");
    const std::string seat = Text(ACmd, "seat");
    bool ok = false;
    std::string message;
    try {
        if (cmd == "NextPhase") {
            int phase = 0, reached = 0;
            ok = FRoom.NextPhase(phase, reached, message);
            if (ok)
                message = "阶段" + std::to_string(phase) + "，" + std::to_string(reached) + "个座位已收到";
        } else if (cmd == "SetPhase") {
            int reached = 0;
            const long long asked = Number(ACmd, "phase");
            // Out-of-range or missing phases become 0, which SetPhase refuses.
            const int phase = asked >= 1 && asked <= 8 ? static_cast<int>(asked) : 0;
            ok = FRoom.SetPhase(phase, reached);
            message = ok ? "阶段" + std::to_string(phase) + "，" + std::to_string(reached) + "个座位已收到"
                         : "无效的阶段";
        } else if ((cmd == "Logout" || cmd == "Restore") && !seat.empty() && seat.size() <= 64) {
            ok = cmd == "Logout" ? FRoom.LogoutSeat(seat, message) : FRoom.RestoreSeat(seat, message);
            if (ok && message.empty()) message = cmd == "Logout" ? "已退出登录" : "已发送恢复命令";
        } else {
            message = "未知命令：" + cmd;
        }
    } catch (const std::exception& e) {
        ok = false;
        message = e.what();
    }
    GlobalLogInfo("examroom: dashboard command %s (seat %s): %s %s", cmd.c_str(), seat.c_str(),
                  ok ? "ok" : "fail", message.c_str());
    const nlohmann::json r = {
        {"type", "result"}, {"id", Number(ACmd, "id")}, {"ok", ok}, {"message", message}};
    // Runs on a pool thread, so the result goes back to the main thread, where the sockets live.
    PostToMain(std::weak_ptr<const void>(FAlive), [this, AClient, text = r.dump()] { Send(AClient, text); });
}

void TRoomDashboard::Deliver(int AClient, const std::string& AMessage) {
    // Client 0 means every signed-in client; clients not yet signed in get nothing.
    if (AClient != 0) return Send(AClient, AMessage);
    const QString text = QString::fromStdString(AMessage);
    for (auto& [id, c] : FClients) {
        if (c.SignedIn) c.Socket->sendTextMessage(text);
    }
}

void TRoomDashboard::Send(int AClient, const std::string& AMessage) {
    auto it = FClients.find(AClient);
    // A client already dropped is silently skipped.
    if (it != FClients.end()) it->second.Socket->sendTextMessage(QString::fromStdString(AMessage));
}
