// The TCP connection under the Redis client: POSIX sockets with poll-based
// connect, read and write time-outs, an optional bound local port, and
// connected/disconnected notifications.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// true when the TCP connection has just been established, false when it has
// just been closed.
using TNetStatusChangeEvent = std::function<void(bool NetStatus)>;

// A socket call failed; the message carries the system error number.
class ESocketError : public std::runtime_error {
  public:
    ESocketError(int AErrorCode, const std::string& AMsg);
    int ErrorCode() const { return FErrorCode; }

  private:
    int FErrorCode;
};

// The local port could not be bound.
class ECouldNotBindSocket : public std::runtime_error {
  public:
    ECouldNotBindSocket(int AErrorCode, const std::string& AMsg);
    int ErrorCode() const { return FErrorCode; }

  private:
    int FErrorCode;
};

// One TCP client socket with a read buffer. Time-outs of 0 or less wait
// without bound.
class TTcpClient {
  public:
    TTcpClient() = default;
    ~TTcpClient();
    TTcpClient(const TTcpClient&) = delete;
    TTcpClient& operator=(const TTcpClient&) = delete;

    int ConnectTimeout = 0;
    int ReadTimeout = 0;
    std::string Host;
    int Port = 0;
    int BoundPort = 0;
    std::function<void()> OnConnected;
    std::function<void()> OnDisconnected;

    void Connect();
    void Disconnect();
    // Open socket whose peer has not closed it (one system call to look).
    bool Connected();
    // Socket open, without asking the system whether the peer is still there.
    bool IsOpen() const { return FSocket >= 0; }
    // The peer closed or reset the link after the last Write and before a
    // byte of its answer came: nothing shows the peer ever took that write.
    bool DroppedUnanswered() const { return FPeerGone && FReceivedSinceWrite == 0; }
    void Write(const std::string& ABytes);
    // One LF-terminated line without CR LF; empty when the read time-out
    // passes; ESocketError for a line longer than kMaxLineBytes.
    std::string ReadLn();
    static constexpr size_t kMaxLineBytes = size_t{64} * 1024;
    // Exactly ACount bytes; ESocketError on time-out or a closed connection.
    std::string ReadBytes(size_t ACount);
    // Buffered data, or data arriving within ATimeoutMs.
    bool WaitReadable(int ATimeoutMs);

  private:
    // Appends what arrives to the buffer; false on time-out. The first read of
    // a line or block waits the read time-out, later ones ATimeoutMs.
    bool Fill(bool AFirst, int ATimeoutMs);
    void CloseSocket();
    [[noreturn]] void RaiseSocketError();

    int FSocket = -1;
    std::string FBuffer;
    size_t FBufferPos = 0;
    size_t FReceivedSinceWrite = 0;
    bool FPeerGone = false;
};

class TRedisConnection {
  public:
    TRedisConnection() = default;
    virtual ~TRedisConnection();
    TRedisConnection(const TRedisConnection&) = delete;
    TRedisConnection& operator=(const TRedisConnection&) = delete;

    // Does nothing while a TCP client object exists.
    void Connect(const std::string& aHost, int aPort, int aBoundPort, int AConnectTimeout, int AReadTimeout);
    // Closes and destroys the TCP client, so the next Connect builds a new one.
    void Disconnect();
    bool IsConnected();
    bool HasClient() const { return fClient != nullptr; }
    // An open socket, as far as known without a system call.
    bool IsOpen() const { return fClient && fClient->IsOpen(); }
    // See TTcpClient::DroppedUnanswered.
    bool DroppedUnanswered() const { return fClient && fClient->DroppedUnanswered(); }
    // Writes the bytes as they are; adds no line end.
    void WriteLn(const std::string& aText);
    // Raw bytes of one line without CR LF; empty on read time-out.
    std::string ReadLn();
    // count + 2 bytes read, the first count returned converted from the ANSI
    // code page to UTF-8; empty for a negative count.
    std::string ReadBytes(int count);
    bool WaitReadable(int ATimeoutMs);

    bool Connected() const { return FConnected; }
    void SetOnNetChange(TNetStatusChangeEvent AEvent) { FOnNetChange = std::move(AEvent); }

  private:
    TTcpClient& Client();

    std::unique_ptr<TTcpClient> fClient;
    bool FConnected = false;
    TNetStatusChangeEvent FOnNetChange;
};
