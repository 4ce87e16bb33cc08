// The invigilator's live view of the room: one page over HTTP, and its
// WebSocket ("/live") on the same port, on the address the settings name.
//
// A client signs in on the WebSocket with the room's dashboard password; until
// then it gets nothing and can do nothing, and a client that does not sign in
// within a few seconds is dropped. A signed-in client gets the whole room
// once, then every change as it happens (the feed pushes; the page never
// polls), and may move the room to its next phase, log an examinee out or
// restore a seat. Those commands wait for seats, so they run on two workers of
// their own and their answers come back through the main thread.
//
// Threads: every member function runs on the main thread (the application's
// event loop) except Mark.
#pragma once

#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "room/uRoomState.h"

class QHttpServer;
class QWebSocket;
class TDashboardFeed;
class TExamRoom;
class TRoomWorkers;

class TRoomDashboard : public QObject {
    Q_OBJECT

  public:
    // Seconds a new WebSocket has to sign in.
    static constexpr int kSignInSeconds = 10;

    explicit TRoomDashboard(TExamRoom& ARoom, int APollMs = 2000);
    ~TRoomDashboard() override;

    // Any thread: the room's change handler (set it before the room starts).
    void Mark(const TRoomChange& AChange);

    // Main thread, after the room has started. Listens on the settings'
    // address and port; gives the port, or 0 with AError.
    quint16 Start(std::string& AError);
    // Main thread. Closes every client and stops listening.
    void Stop();

  private:
    struct TClient {
        std::unique_ptr<QWebSocket> Socket;
        bool SignedIn = false;
    };

    void OnNewSocket();
    void OnText(int AClient, const QString& AText);
    void Drop(int AClient);
    // A message of the feed: for one client, or every signed-in one (0).
    void Deliver(int AClient, const std::string& AMessage);
    // Runs on a command worker; the answer goes back to AClient.
    void RunCommand(int AClient, const nlohmann::json& ACmd);
    void Send(int AClient, const std::string& AMessage);

    TExamRoom& FRoom;
    const int FPollMs;
    // Posts from the feed and the workers run only while this lives.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
    std::unique_ptr<QHttpServer> FHttp;
    std::map<int, TClient> FClients;
    int FNextClient = 1;
    std::unique_ptr<TDashboardFeed> FFeed;
    std::unique_ptr<TRoomWorkers> FCommands;
};
