/*
 * Drives a browser's DevTools endpoint on the loopback address with blocking Qt socket calls.
 * HttpGet reads the target list from /json/list. ConnectPage picks the first page target whose URL
 * matches and upgrades FSocket to a WebSocket by hand. SendFrame writes masked text frames, and
 * ReadMessage rebuilds incoming messages through ReadExactly, answering pings along the way. Call
 * tags each command with an id taken from FNextId and waits for the reply carrying that id;
 * Evaluate, Click and Key are built on Call, so they only work after ConnectPage has succeeded.
 */
#include "tools/autopilot/uDevTools.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <cstring>

namespace {

constexpr const char* kHost = "127.0.0.1";

// Milliseconds left of a budget measured by ATimer, clamped at zero so the result can be passed
// straight to the waitFor calls; e.g. a 3000 ms budget with 3200 ms elapsed gives 0, not -200.
int Remaining(const QElapsedTimer& ATimer, int ATimeoutMs) {
    const qint64 left = ATimeoutMs - ATimer.elapsed();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// Connection: close makes the server's close mark the end of the body, so the loop reads until the
// peer closes or time runs out and never looks at Content-Length. Only an HTTP/1.1 200 answer
// counts; a refused connection, another status or no blank line after the headers gives an empty
// string.
std::string TDevTools::HttpGet(int APort, const std::string& APath, int ATimeoutMs) {
    QTcpSocket s;
    s.connectToHost(QString::fromLatin1(kHost), static_cast<quint16>(APort));
    if (!s.waitForConnected(ATimeoutMs)) return {};
    const std::string req = "GET " + APath + " HTTP/1.1\r\nHost: " + kHost + ":" + std::to_string(APort) +
                            "\r\nConnection: close\r\n\r\n";
    s.write(req.data(), static_cast<qint64>(req.size()));
    QByteArray all;
    QElapsedTimer t;
    t.start();
    while (Remaining(t, ATimeoutMs) > 0) {
        // It waits only when nothing is buffered, and a failed wait (peer closed or time-out) ends
        // the loop.
        if (s.bytesAvailable() == 0 && !s.waitForReadyRead(Remaining(t, ATimeoutMs))) break;
        all += s.readAll();
    }
    // Picks up any bytes that arrived together with the close.
    all += s.readAll();
    const qsizetype body = all.indexOf("\r\n\r\n");
    if (!all.startsWith("HTTP/1.1 200") || body < 0) return {};
    // The body starts four bytes after the blank line that ends the headers.
    return all.mid(body + 4).toStdString();
}

// Any earlier connection is dropped first, so a failed call leaves the object disconnected.
bool TDevTools::ConnectPage(int APort, const std::string& AUrlPart) {
    Close();
    const std::string list = HttpGet(APort, "/json/list");
    // The list is parsed without exceptions, so an empty or broken answer becomes a discarded
    // value, which is not an array.
    const auto targets = nlohmann::json::parse(list, nullptr, false);
    if (!targets.is_array()) {
        FLastError = "no target list";
        return false;
    }
    std::string ws;
    for (const auto& t : targets) {
        if (t.value("type", "") != "page") continue;
        if (t.value("url", "").find(AUrlPart) == std::string::npos) continue;
        ws = t.value("webSocketDebuggerUrl", "");
        break;
    }
    const std::string prefix = std::string("ws://") + kHost + ":" + std::to_string(APort);
    if (ws.rfind(prefix, 0) != 0) {
        FLastError = "no page target";
        return false;
    }
    const std::string path = ws.substr(prefix.size());

    FSocket.connectToHost(QString::fromLatin1(kHost), static_cast<quint16>(APort));
    if (!FSocket.waitForConnected(3000)) {
        FLastError = "cannot connect";
        return false;
    }
    // Sixteen random bytes, base64-encoded, make the Sec-WebSocket-Key. The server's accept value
    // is not checked; only the 101 status is.
    QByteArray nonce(16, 0);
    for (auto& c : nonce) c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + kHost + ":" + std::to_string(APort) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                            nonce.toBase64().toStdString() + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    FSocket.write(req.data(), static_cast<qint64>(req.size()));
    // The handshake answer ends with an empty line; nothing follows it until we ask.
    QByteArray head;
    QElapsedTimer t;
    t.start();
    while (!head.contains("\r\n\r\n")) {
        const int left = Remaining(t, 5000);
        // Gives up once the five-second budget is spent with nothing buffered.
        if (FSocket.bytesAvailable() == 0 && (left == 0 || !FSocket.waitForReadyRead(left))) break;
        head += FSocket.read(1);
    }
    // Any status other than 101 means the upgrade did not happen, and the first 80 bytes of the
    // answer go into the error.
    if (!head.startsWith("HTTP/1.1 101")) {
        FLastError = "handshake refused: " + head.left(80).toStdString();
        Close();
        return false;
    }
    return true;
}

// abort drops the connection at once and discards any unsent data.
void TDevTools::Close() {
    if (FSocket.state() != QAbstractSocket::UnconnectedState) {
        FSocket.abort();
    }
}

// Builds one unfragmented text frame. The length takes the 7-bit form below 126, a 16-bit
// big-endian extension below 65536 and a 64-bit one above that; e.g. 300 bytes give 0xFE, then
// 0x01 0x2C. The 0x80 bit on the length byte marks the payload as masked.
bool TDevTools::SendFrame(const std::string& AText) {
    QByteArray frame;
    frame.append(static_cast<char>(0x81));  // final frame, text
    const quint64 len = AText.size();
    if (len < 126) {
        frame.append(static_cast<char>(0x80 | len));
    } else if (len < 65536) {
        frame.append(static_cast<char>(0x80 | 126));
        frame.append(static_cast<char>((len >> 8) & 0xff));
        frame.append(static_cast<char>(len & 0xff));
    } else {
        frame.append(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) frame.append(static_cast<char>((len >> (8 * i)) & 0xff));
    }
    // A client masks what it sends.
    char mask[4];
    for (char& m : mask) m = static_cast<char>(QRandomGenerator::global()->bounded(256));
    frame.append(mask, 4);
    const qsizetype at = frame.size();
    frame.append(AText.data(), static_cast<qsizetype>(len));
    // Each payload byte is XORed with mask byte i mod 4, the same rule ReadMessage applies to
    // masked incoming frames.
    for (quint64 i = 0; i < len; ++i) {
        char& c = frame[at + static_cast<qsizetype>(i)];
        c = static_cast<char>(c ^ mask[i % 4]);
    }
    if (FSocket.write(frame) != frame.size()) return false;
    // The frame counts as sent when the wait completes or when the write buffer is already empty.
    return FSocket.waitForBytesWritten(5000) || FSocket.bytesToWrite() == 0;
}

// Loops because read may return fewer bytes than asked for. The time-out covers the whole read,
// not each wait. On time-out, a closed socket or a read error it returns false and leaves AData
// partly filled.
bool TDevTools::ReadExactly(char* AData, qint64 ALen, int ATimeoutMs) {
    QElapsedTimer t;
    t.start();
    qint64 got = 0;
    while (got < ALen) {
        if (FSocket.bytesAvailable() == 0) {
            const int left = Remaining(t, ATimeoutMs);
            if (left == 0 || !FSocket.waitForReadyRead(left)) return false;
        }
        const qint64 n = FSocket.read(AData + got, ALen - got);
        if (n < 0) return false;
        got += n;
    }
    return true;
}

// Each frame is read in order: two header bytes, an optional extended length, an optional mask,
// then the payload. Payloads are appended to AText until a frame carries the FIN bit, so a message
// split over frames comes back whole. Only the first header read of each frame uses what remains
// of ATimeoutMs; the later parts use fixed time-outs.
bool TDevTools::ReadMessage(std::string& AText, int ATimeoutMs) {
    AText.clear();
    QElapsedTimer t;
    t.start();
    for (;;) {
        unsigned char h[2];
        if (!ReadExactly(reinterpret_cast<char*>(h), 2, Remaining(t, ATimeoutMs))) return false;
        // FIN is the top bit of the first byte, and the opcode is its low four bits.
        const bool fin = (h[0] & 0x80) != 0;
        const int opcode = h[0] & 0x0f;
        quint64 len = h[1] & 0x7f;
        if (len == 126) {
            unsigned char e[2];
            if (!ReadExactly(reinterpret_cast<char*>(e), 2, 5000)) return false;
            len = (quint64{e[0]} << 8) | e[1];
        } else if (len == 127) {
            unsigned char e[8];
            if (!ReadExactly(reinterpret_cast<char*>(e), 8, 5000)) return false;
            len = 0;
            for (unsigned char b : e) len = (len << 8) | b;
        }
        char mask[4] = {0, 0, 0, 0};
        const bool masked = (h[1] & 0x80) != 0;
        if (masked && !ReadExactly(mask, 4, 5000)) return false;
        std::string payload(len, '\0');
        if (len && !ReadExactly(payload.data(), static_cast<qint64>(len), 30000)) return false;
        if (masked)
            for (quint64 i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        if (opcode == 0x8) return false;  // closed by the browser
        if (opcode == 0x9) {              // ping: answer with the same payload
            QByteArray pong;
            pong.append(static_cast<char>(0x8a));
            pong.append(static_cast<char>(0x80 | (payload.size() & 0x7f)));
            pong.append("\0\0\0\0", 4);
            pong.append(payload.data(), static_cast<qsizetype>(payload.size()));
            FSocket.write(pong);
            continue;
        }
        // Pongs are dropped. Every other opcode, text, binary or continuation, adds its payload to
        // the message.
        if (opcode == 0xa) continue;
        AText += payload;
        if (fin) return true;
    }
}

// Ids grow by one per call, so a late answer to an earlier command that timed out carries an older
// id and is skipped below.
nlohmann::json TDevTools::Call(const std::string& AMethod, const nlohmann::json& AParams, int ATimeoutMs) {
    if (!Connected()) return {{"error", "not connected"}};
    const int id = FNextId++;
    const nlohmann::json msg = {{"id", id}, {"method", AMethod}, {"params", AParams}};
    if (!SendFrame(msg.dump())) return {{"error", "send failed"}};
    QElapsedTimer t;
    t.start();
    std::string text;
    while (Remaining(t, ATimeoutMs) > 0) {
        if (!ReadMessage(text, Remaining(t, ATimeoutMs))) break;
        const auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object() || !j.contains("id") || j["id"] != id) continue;  // an event or a late answer
        // A protocol error comes back flattened into a string, the serialized error object under
        // "error".
        if (j.contains("error")) return {{"error", j["error"].dump()}};
        return j.value("result", nlohmann::json::object());
    }
    // Reached when time runs out or ReadMessage fails, for example when the browser closes the
    // socket.
    return {{"error", "no answer to " + AMethod}};
}

// returnByValue asks for the value itself rather than a reference to a remote object. An exception
// thrown in the page arrives as exceptionDetails inside a normal result, not as a protocol error,
// so both cases are checked, and the whole answer is kept in FLastError.
nlohmann::json TDevTools::Evaluate(const std::string& AExpression, int ATimeoutMs) {
    const auto r =
        Call("Runtime.evaluate", {{"expression", AExpression}, {"returnByValue", true}}, ATimeoutMs);
    if (r.contains("error") || r.contains("exceptionDetails")) {
        FLastError = r.dump();
        return nullptr;
    }
    // A result without a value field comes back as JSON null, which looks the same as a failure.
    return r.contains("result") ? r["result"].value("value", nlohmann::json()) : nlohmann::json();
}

// Sends move, press and release in that order, so the page gets the event sequence a mouse
// produces. The first event that fails stops the sequence.
bool TDevTools::Click(double AX, double AY) {
    const nlohmann::json at = {{"x", AX}, {"y", AY}};
    auto moved = at;
    moved["type"] = "mouseMoved";
    auto down = at;
    down["type"] = "mousePressed";
    down["button"] = "left";
    down["clickCount"] = 1;
    auto up = down;
    up["type"] = "mouseReleased";
    for (const auto& ev : {moved, down, up}) {
        if (Call("Input.dispatchMouseEvent", ev).contains("error")) return false;
    }
    return true;
}

// Builds a keyDown with a code and a Windows virtual key code where it knows them, plus a keyUp
// copied from it without text. A single character also carries itself as text; e.g. "q" gets code
// KeyQ and key code 81, because clearing bit 0x20 uppercases an ASCII letter. Other single
// characters such as "-" get only key and text. Longer names other than the three listed are
// refused.
bool TDevTools::Key(const std::string& AKey) {
    nlohmann::json down = {{"type", "keyDown"}, {"key", AKey}};
    if (AKey == "Enter") {
        down.update({{"code", "Enter"}, {"windowsVirtualKeyCode", 13}, {"text", "\r"}});
    } else if (AKey == "Backspace") {
        down.update({{"code", "Backspace"}, {"windowsVirtualKeyCode", 8}});
    } else if (AKey == "Tab") {
        down.update({{"code", "Tab"}, {"windowsVirtualKeyCode", 9}});
    } else if (AKey.size() == 1) {
        const char c = AKey[0];
        if (c >= '0' && c <= '9') {
            down.update({{"code", std::string("Digit") + c}, {"windowsVirtualKeyCode", static_cast<int>(c)}});
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            const char upper = static_cast<char>(c & ~0x20);
            down.update(
                {{"code", std::string("Key") + upper}, {"windowsVirtualKeyCode", static_cast<int>(upper)}});
        }
        down["text"] = AKey;
    } else {
        return false;
    }
    auto up = down;
    up["type"] = "keyUp";
    up.erase("text");
    // Because of the short-circuit, the keyUp is sent only after the keyDown succeeded.
    return !Call("Input.dispatchKeyEvent", down).contains("error") &&
           !Call("Input.dispatchKeyEvent", up).contains("error");
}
