// A small client of the browser's DevTools protocol on a loopback port: the
// list of pages over HTTP, then one page's WebSocket for commands. Only what
// the simulated examinee needs: run an expression to read the screen, and
// mouse and key input delivered by the browser as a person's.
//
// Everything runs on the caller's thread and blocks (QTcpSocket's waiting
// calls, no event loop needed); one object per thread.
#pragma once

#include <QTcpSocket>

#include <nlohmann/json.hpp>

#include <string>

class TDevTools {
  public:
    TDevTools() = default;
    TDevTools(const TDevTools&) = delete;
    TDevTools& operator=(const TDevTools&) = delete;

    // GET APath from 127.0.0.1:APort; empty on failure.
    static std::string HttpGet(int APort, const std::string& APath, int ATimeoutMs = 3000);

    // Opens the WebSocket of the first page target whose URL contains
    // AUrlPart; false when there is none yet.
    bool ConnectPage(int APort, const std::string& AUrlPart);
    bool Connected() const { return FSocket.state() == QAbstractSocket::ConnectedState; }
    void Close();

    // Sends a command and waits for its answer; events are skipped. The
    // answer's "result", or a JSON object with "error" on failure.
    nlohmann::json Call(const std::string& AMethod, const nlohmann::json& AParams = nlohmann::json::object(),
                        int ATimeoutMs = 15000);

    // Runs AExpression in the page; its value (by value), or null on failure.
    nlohmann::json Evaluate(const std::string& AExpression, int ATimeoutMs = 15000);

    // A left click at the viewport point (CSS pixels), as a mouse does it.
    bool Click(double AX, double AY);
    // One key press: a printable character, or "Enter", "Backspace", "Tab".
    bool Key(const std::string& AKey);

    const std::string& LastError() const { return FLastError; }

  private:
    bool SendFrame(const std::string& AText);
    // Reads one complete text message; false on time-out or a closed socket.
    bool ReadMessage(std::string& AText, int ATimeoutMs);
    bool ReadExactly(char* AData, qint64 ALen, int ATimeoutMs);

    QTcpSocket FSocket;
    int FNextId = 1;
    std::string FLastError;
};
