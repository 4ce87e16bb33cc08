/*
 * Speaks the Redis text protocol over one TRedisConnection. BuildCmd encodes the arguments as an
 * array of bulk strings, ExecuteCmd sends it under FLock, and ReadReply flattens the answer into a
 * list of strings that the command wrappers pick from. Text with bytes of 0x80 and above is
 * converted between UTF-8 and the local code page on the way out and in. ConnectWithRetry opens
 * the link on demand, with a port picked from fBoundPorts. The link is reopened once when a kept
 * link proves closed by the server, and dropped after any reply that leaves the stream out of
 * step. Link-state changes are queued under FLock and passed to the handler once it is released.
 */
#include "serverlink/RedisClient.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "foundation/uCodePage.h"
#include "foundation/uLogger.h"
#include "foundation/uTextUtil.h"

namespace {

// Pure ASCII reads the same in both encodings, so the conversion is skipped for it.
bool IsAscii(const std::string& AText) {
    for (unsigned char c : AText)
        if (c >= 0x80) return false;
    return true;
}

std::string ToAnsi(const std::string& AText) {
    return IsAscii(AText) ? AText : Utf8ToAnsi(AText);
}
std::string FromAnsi(const std::string& AText) {
    return IsAscii(AText) ? AText : AnsiToUtf8(AText);
}

// Decimal text to integer; anything else is a conversion error.
int64_t StrToInt(const std::string& AText) {
    int64_t value = 0;
    // Inside ReadReply, a bad array count thrown from here drops the link. In the command wrappers
    // it comes after a complete reply, so the link stays.
    if (!TryToInt64(AText, value))
        throw std::invalid_argument("'" + AText + "' is not a valid integer value");
    return value;
}

const std::string& FirstValue(const TRedisReply& AReply) {
    // A reply with no element at all, such as an empty array, has no first value.
    if (AReply.empty()) throw std::out_of_range("List index out of bounds (0)");
    return AReply[0];
}

bool StartsWith(const std::string& AText, const char* APrefix) {
    return AText.rfind(APrefix, 0) == 0;
}

std::string LineRead(TRedisConnection& AConnection) {
    try {
        // Socket errors become ConnectionError, so the retry and drop logic in ExecuteCmd sees one
        // type.
        return AConnection.ReadLn();
    } catch (const ESocketError& e) {
        throw ConnectionError(e.what());
    }
}

// An error line inside an array does not end the reply: the rest is still
// read so the stream stays in step, and the first error is raised after.
struct TReplyError {
    bool Loading = false;
    bool Set = false;
    std::string Text;
};

// What one reply may hold: no Redis reply of this client comes near these.
constexpr int64_t kMaxBulkBytes = 64LL << 20;
constexpr int64_t kMaxReplyElements = 1 << 20;

// Reads one whole reply. Arrays are counted, not recursed into, so a deeply
// nested reply cannot exhaust the stack; the flattened list is the same.
void ReadReplyInto(TRedisConnection& AConnection, TRedisReply& AList, TReplyError& AError) {
    // Example: "*2", "$3" with foo, then ":7". The first pass reads the array and raises pending
    // from 0 to 2, the next two read "foo" and "7", and the list ends as {"foo","7"}. A nested
    // array adds its count to pending in the same way.
    int64_t pending = 1;   // elements still to read
    int64_t elements = 0;  // elements announced so far
    while (pending > 0) {
        --pending;
        std::string line = LineRead(AConnection);
        // An empty line carries no type byte, so no reply can be read from it.
        if (line.empty()) throw ReadNullError("read data is null!");
        char type = line[0];
        // Only the body after the type byte is converted; for '$' and '*' it is the length or
        // count.
        std::string text = FromAnsi(line.substr(1));
        switch (type) {
            case '+':
            case ':':
                AList.push_back(std::move(text));
                break;
            case '-':
                // "ERR ..." and every other error kind (WRONGTYPE, NOAUTH, ...):
                // a failed command never passes for an empty result.
                if (!AError.Set) {
                    AError.Set = true;
                    // LOADING means the server is still reading its data set; it is raised later
                    // as ConnectionError rather than ResponseError.
                    AError.Loading = StartsWith(text, "LOADING ");
                    AError.Text = std::move(text);
                }
                break;
            case '$': {
                int64_t len = -1;
                if (!TryToInt64(text, len)) len = -1;
                // A length of -1 (a null bulk, such as HGET on a missing field) and an unparsable
                // length both give an empty string, so a missing field reads like an empty one.
                if (len < 0) {
                    AList.emplace_back();
                } else if (len == 0) {
                    // A zero-length bulk is followed only by its CRLF, which is read here as an
                    // empty line.
                    AList.push_back(FromAnsi(LineRead(AConnection)));
                } else if (len > kMaxBulkBytes) {
                    throw InvalidResponse("Protocol Error! bulk of " + std::to_string(len) + " bytes");
                } else {
                    try {
                        AList.push_back(AConnection.ReadBytes(static_cast<int>(len)));
                    } catch (const ESocketError& e) {
                        throw ConnectionError(e.what());
                    }
                }
                break;
            }
            case '*': {
                const int64_t count = StrToInt(text);
                // The check is written as count > max - elements so it cannot overflow. With
                // 1,000,000 elements already announced, at most 48,576 more are allowed.
                if (count > kMaxReplyElements - elements)
                    throw InvalidResponse("Protocol Error! reply of more than " +
                                          std::to_string(kMaxReplyElements) + " elements");
                // A null or empty array (*-1, *0) adds nothing to the list.
                if (count > 0) {
                    elements += count;
                    pending += count;
                }
                break;
            }
            default:
                throw InvalidResponse("Protocol Error!");
        }
    }
}

// Prefixes the port tried, as in "Port:6001 ", to the socket message.
std::string PortError(int APort, const char* AMessage) {
    char buf[64];
    snprintf(buf, sizeof(buf), "Port:%d ", APort);
    return buf + std::string(AMessage);
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoding and reading

std::string TRedisClient::BuildCmd(const std::vector<std::string>& AArgs) {
    std::string out;
    out.reserve(16 + AArgs.size() * 16);
    out += '*';
    out += std::to_string(AArgs.size());
    out += "\r\n";
    for (const std::string& arg : AArgs) {
        // Lengths are counted after conversion, so they match the bytes sent. For example,
        // {"GET","k"} becomes *2, $3, GET, $1, k, each line ending in CRLF.
        std::string bytes = ToAnsi(arg);
        out += '$';
        out += std::to_string(bytes.size());
        out += "\r\n";
        out += bytes;
        out += "\r\n";
    }
    return out;
}

TRedisReply TRedisClient::ReadReply(TRedisConnection& AConnection) {
    TRedisReply list;
    TReplyError error;
    try {
        ReadReplyInto(AConnection, list, error);
    } catch (const std::bad_alloc&) {
        // The rest of the reply is still in the stream: only a new connection is clean.
        AConnection.Disconnect();
        throw InvalidResponse("Protocol Error! reply too large");
    } catch (const InvalidResponse&) {
        // An unknown type byte or an oversized reply leaves unread bytes behind, so the link is
        // closed before rethrowing.
        AConnection.Disconnect();
        throw;
    } catch (const std::invalid_argument&) {
        AConnection.Disconnect();
        throw;
    }
    // Errors are raised only after the whole reply is read, so the stream stays aligned and the
    // link can be kept.
    if (error.Set) {
        if (error.Loading) throw ConnectionError(error.Text);
        throw ResponseError(error.Text);
    }
    return list;
}

void TRedisClient::Authenticate(TRedisConnection& AConnection, const std::string& AUsername,
                                const std::string& APassword) {
    std::vector<std::string> args{"AUTH"};
    // With a username, the two-argument AUTH form is sent; without one, only the password.
    if (!AUsername.empty()) args.push_back(AUsername);
    args.push_back(APassword);
    try {
        AConnection.WriteLn(BuildCmd(args));
    } catch (const ESocketError& e) {
        throw ConnectionError(e.what());
    }
    std::string line = LineRead(AConnection);
    if (line.empty()) throw ReadNullError("read data is null!");
    // AUTH answers with a single line, so one ReadLn suffices.
    if (line[0] == '+') return;
    std::string text = FromAnsi(line.substr(1));
    // A server without a password accepts every client; the stored one is
    // then simply not needed.
    if (line[0] == '-' && (text.find("no password is set") != std::string::npos ||
                           text.find("without any password configured") != std::string::npos))
        return;
    throw ConnectionError("AUTH refused: " + text);
}

// ---------------------------------------------------------------------------
// TRedisClient

TRedisClient::TRedisClient(std::string aHost, int aPort, std::string aPassword, int AConnectTimeout,
                           int AReadTimeout)
    : fHost(std::move(aHost)),
      fPassword(std::move(aPassword)),
      fPort(aPort),
      fClient(std::make_unique<TRedisConnection>()),
      FConnectTimeout(AConnectTimeout),
      FReadTimeout(AReadTimeout),
      FRandom(std::random_device{}()) {}

TRedisClient::~TRedisClient() {
    {
        std::unique_lock<std::mutex> lock(FWorkerLock);
        // Threads started by ExecuteCmdWithTimeout hold a raw pointer to this client, so
        // destruction waits until each has ended.
        FWorkerDone.wait(lock, [this] { return FWorkerCount == 0; });
    }
    {
        // The report object is declared before the lock, so it is destroyed after the lock is
        // released, which is the order RegisterNetStatusEvent relies on.
        TNetChangeReport report{*this};
        std::lock_guard<std::mutex> lock(FLock);
        DisConnectNoLock();
    }
    // Nothing is noted any more while the members go.
    std::lock_guard<std::mutex> lock(FLock);
    fClient->SetOnNetChange(nullptr);
}

void TRedisClient::RegisterNetStatusEvent(TNetStatusChangeEvent AEvent) {
    std::lock_guard<std::mutex> lock(FLock);
    FOnNetStatusChange = std::move(AEvent);
    // The connection reports under FLock (inside Connect/Disconnect): the
    // change is noted and told once the lock is released.
    fClient->SetOnNetChange([this](bool AState) { FNetChanges.push_back(AState); });
}

void TRedisClient::ReportNetChanges() {
    std::vector<bool> changes;
    TNetStatusChangeEvent handler;
    {
        std::lock_guard<std::mutex> lock(FLock);
        // Changes are taken in one swap, so states noted while handlers run wait for the next
        // report.
        changes.swap(FNetChanges);
        handler = FOnNetStatusChange;
    }
    if (!handler) return;
    for (const bool state : changes) {
        try {
            // A handler that throws is logged, and the later states are still delivered.
            handler(state);
        } catch (const std::exception& e) {
            GlobalLogError("TRedisClient.OnNetStatusChange err: %s", e.what());
        }
    }
}

bool TRedisClient::IsConnectedNoLock() {
    try {
        // Any exception from the check counts as not connected.
        return fClient->IsConnected();
    } catch (...) {
        return false;
    }
}

bool TRedisClient::Connected() {
    TNetChangeReport report{*this};
    std::lock_guard<std::mutex> lock(FLock);
    return IsConnectedNoLock();
}

void TRedisClient::DisConnectNoLock() {
    // Socket errors while closing are ignored, since the link is being dropped.
    try {
        fClient->Disconnect();
    } catch (const ESocketError&) {
    }
}

void TRedisClient::DisConnect() {
    TNetChangeReport report{*this};
    std::lock_guard<std::mutex> lock(FLock);
    DisConnectNoLock();
}

void TRedisClient::Connect() {
    TNetChangeReport report{*this};
    std::lock_guard<std::mutex> lock(FLock);
    // An explicit connect looks at the link: one the server has dropped is replaced.
    if (fClient->HasClient() && !IsConnectedNoLock()) DisConnectNoLock();
    // Attempts are capped by the number of ports: FTryCount 3 with 5 ports gives at most 3. With
    // no ports, n is 0 and a single attempt is made, since retries need n > 1.
    ConnectWithRetry(std::min<int>(FTryCount, static_cast<int>(fBoundPorts.size())));
}

int TRedisClient::NextBoundPort() {
    if (fBoundPorts.empty()) return 0;
    if (fBoundPorts.size() == 1) return fBoundPorts[0];
    // With two or more ports, the pick is redrawn until it differs from the last index, so two
    // ports simply alternate.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(fBoundPorts.size()) - 1);
    int index;
    do {
        index = pick(FRandom);
    } while (index == FPortIndex);
    FPortIndex = index;
    return fBoundPorts[static_cast<size_t>(index)];
}

void TRedisClient::ConnectWithRetry(int n) {
    // No look at the socket here: a dropped link shows in the exchange itself
    // (see ExecuteCmd), and looking would cost a system call per command.
    if (fClient->IsOpen()) return;
    // A client object whose link is no longer open is cleared before a new one is made.
    if (fClient->HasClient()) DisConnectNoLock();
    int port = NextBoundPort();
    try {
        fClient->Connect(fHost, fPort, port, FConnectTimeout, FReadTimeout);
    } catch (const ESocketError& e) {
        DisConnectNoLock();
        // Only an address-in-use socket error or a bind failure is retried, each time with a
        // different port; other errors throw at once.
        if (e.ErrorCode() == EADDRINUSE && n > 1) return ConnectWithRetry(n - 1);
        throw ConnectionError(PortError(port, e.what()));
    } catch (const ECouldNotBindSocket& e) {
        DisConnectNoLock();
        if (n > 1) return ConnectWithRetry(n - 1);
        throw ConnectionError(PortError(port, e.what()));
    } catch (const std::exception& e) {
        // Other failures carry no port in their message.
        throw ConnectionError(e.what());
    }
    if (!fPassword.empty()) {
        try {
            Authenticate(*fClient, fUsername, fPassword);
        } catch (...) {
            // A link that failed AUTH is closed, so the next command starts again from connect.
            DisConnectNoLock();
            throw;
        }
    }
}

void TRedisClient::WriteCmd(const std::string& ACmd) {
    try {
        fClient->WriteLn(ACmd);
    } catch (const ESocketError& e) {
        throw ConnectionError(e.what());
    }
}

TRedisReply TRedisClient::ExecuteCmd(const std::string& ACmd) {
    TNetChangeReport report{*this};
    std::lock_guard<std::mutex> lock(FLock);
    const int tries = std::min<int>(FTryCount, static_cast<int>(fBoundPorts.size()));
    try {
        // kept records whether this command reuses an already open link; only such a link is
        // retried.
        const bool kept = fClient->IsOpen();
        ConnectWithRetry(tries);
        try {
            WriteCmd(ACmd);
            // A server error reply arrives as ResponseError, which none of the handlers here
            // catch, so the link stays open for the next command.
            return ReadReply(*fClient);
        } catch (const ConnectionError&) {
            // A link kept from an earlier command that the server closed since
            // (a restart, its idle time-out) fails at this command's send or
            // ends at its read before any answer. The command then goes once
            // more over a new link; a fresh link that fails is the caller's.
            if (!kept || !fClient->DroppedUnanswered()) throw;
        }
        // The retry runs once, and its failures reach the outer handlers.
        DisConnectNoLock();
        ConnectWithRetry(tries);
        WriteCmd(ACmd);
        return ReadReply(*fClient);
    } catch (const ConnectionError&) {
        // Any connection failure closes the link, so the next command reconnects.
        DisConnectNoLock();
        throw;
    } catch (const InvalidResponse&) {
        // A reply that breaks the protocol (unknown type, a count that is not a
        // number) leaves the rest of it in the stream, where the next command
        // would take it for its own reply.
        DisConnectNoLock();
        throw;
    } catch (const std::invalid_argument&) {
        DisConnectNoLock();
        throw;
    }
}

void TRedisClient::WorkerStarted() {
    std::lock_guard<std::mutex> lock(FWorkerLock);
    ++FWorkerCount;
}

void TRedisClient::WorkerEnded() {
    std::lock_guard<std::mutex> lock(FWorkerLock);
    --FWorkerCount;
    // The count changes and the wake-up happens under FWorkerLock, so the destructor's wait sees
    // the new count.
    FWorkerDone.notify_all();
}

TRedisReply TRedisClient::ExecuteCmdWithTimeout(const std::string& ACmd) {
    // The event is shared with the worker, so either side can outlive the other.
    auto sign = std::make_shared<TAutoEvent<TRedisReply>>(false);
    StartFreeOnTerminate(std::make_unique<TExecuteCmdThread>(sign, this, ACmd));
    // On time-out the worker keeps running and holds FLock until its exchange ends, so the next
    // command on this client waits for it.
    if (!sign->Wait(FTimeout)) throw std::runtime_error("Timeout!");
    return sign->Tag();
}

TRedisReply TRedisClient::ExecuteCommand(const std::vector<std::string>& AArgs) {
    std::string cmd = BuildCmd(AArgs);
    // FEnableTimeout decides whether the command runs on the caller's thread or on a worker
    // bounded by FTimeout.
    return FEnableTimeout ? ExecuteCmdWithTimeout(cmd) : ExecuteCmd(cmd);
}

// ---------------------------------------------------------------------------
// Commands

int64_t TRedisClient::LPush(const std::string& AName, const std::string& AData) {
    // Integer replies are parsed from text; an empty reply throws out_of_range from FirstValue.
    return StrToInt(FirstValue(ExecuteCommand({"LPUSH", AName, AData})));
}

int64_t TRedisClient::RPush(const std::string& AName, const std::string& AData) {
    return StrToInt(FirstValue(ExecuteCommand({"RPUSH", AName, AData})));
}

std::string TRedisClient::LPop(const std::string& AName) {
    return FirstValue(ExecuteCommand({"LPOP", AName}));
}

std::string TRedisClient::RPop(const std::string& AName) {
    return FirstValue(ExecuteCommand({"RPOP", AName}));
}

std::string TRedisClient::GetValue(const std::string& AKey) {
    return FirstValue(ExecuteCommand({"GET", AKey}));
}

bool TRedisClient::SetValue(const std::string& AKey, const std::string& AValue) {
    // SET reports success as the status text "OK".
    return FirstValue(ExecuteCommand({"SET", AKey, AValue})) == "OK";
}

int64_t TRedisClient::Publish(const std::string& AChannel, const std::string& AData) {
    return StrToInt(FirstValue(ExecuteCommand({"PUBLISH", AChannel, AData})));
}

std::vector<std::string> TRedisClient::Keys(const std::string& APattern) {
    return ExecuteCommand({"KEYS", APattern});
}

bool TRedisClient::Expire(const std::string& AKey, int ASecond) {
    // EXPIRE, and likewise DEL and EXISTS below, answer "1" when they acted on the key.
    return FirstValue(ExecuteCommand({"EXPIRE", AKey, std::to_string(ASecond)})) == "1";
}

bool TRedisClient::Del(const std::string& AKey) {
    return FirstValue(ExecuteCommand({"DEL", AKey})) == "1";
}

bool TRedisClient::Exists(const std::string& AKey) {
    return FirstValue(ExecuteCommand({"EXISTS", AKey})) == "1";
}

bool TRedisClient::FlushDb() {
    return FirstValue(ExecuteCommand({"FLUSHDB"})) == "OK";
}

bool TRedisClient::FlushAll() {
    return FirstValue(ExecuteCommand({"FLUSHALL"})) == "OK";
}

bool TRedisClient::Ping() {
    // A live server answers PING with the status "PONG".
    return FirstValue(ExecuteCommand({"PING"})) == "PONG";
}

std::map<std::string, std::string> TRedisClient::HGetAll(const std::string& AName) {
    TRedisReply reply = ExecuteCommand({"HGETALL", AName});
    std::map<std::string, std::string> result;
    // The flat reply alternates field and value. A stray last element is skipped, and a repeated
    // field throws instead of overwriting.
    for (size_t i = 0; i + 1 < reply.size(); i += 2) {
        if (!result.emplace(reply[i], reply[i + 1]).second)
            throw std::runtime_error("Duplicate key: " + reply[i]);
    }
    return result;
}

std::vector<std::string> TRedisClient::HMGet(const std::string& AName,
                                             const std::vector<std::string>& AKeys) {
    // An HMGET without fields is refused before anything is sent.
    if (AKeys.empty()) throw RedisException("Invalid Key/Value Count!");
    std::vector<std::string> args{"HMGET", AName};
    args.insert(args.end(), AKeys.begin(), AKeys.end());
    return ExecuteCommand(args);
}

std::string TRedisClient::HGet(const std::string& AName, const std::string& AKey) {
    // A missing field comes back as "" from the null bulk, not as an error.
    return FirstValue(ExecuteCommand({"HGET", AName, AKey}));
}

bool TRedisClient::HSet(const std::string& AName, const std::string& AKey, const std::string& AValue) {
    // The reply's count of new fields is not used; only an exception signals a failed write.
    ExecuteCommand({"HSET", AName, AKey, AValue});
    return true;
}

bool TRedisClient::HMSet(const std::string& AName, const std::vector<std::string>& AKeyValues) {
    // Fields must come in pairs, so {"a","1","b"} is refused before sending.
    if (AKeyValues.empty() || AKeyValues.size() % 2 != 0) throw RedisException("Invalid Key/Value Count!");
    std::vector<std::string> args{"HMSET", AName};
    args.insert(args.end(), AKeyValues.begin(), AKeyValues.end());
    return FirstValue(ExecuteCommand(args)) == "OK";
}

int64_t TRedisClient::HDel(const std::string& AName, const std::string& AKey) {
    return StrToInt(FirstValue(ExecuteCommand({"HDEL", AName, AKey})));
}

int64_t TRedisClient::HLen(const std::string& AName) {
    return StrToInt(FirstValue(ExecuteCommand({"HLEN", AName})));
}

bool TRedisClient::HExists(const std::string& AName, const std::string& AKey) {
    return FirstValue(ExecuteCommand({"HEXISTS", AName, AKey})) == "1";
}

std::vector<std::string> TRedisClient::HKeys(const std::string& AName) {
    return ExecuteCommand({"HKEYS", AName});
}

std::vector<std::string> TRedisClient::HVals(const std::string& AName) {
    return ExecuteCommand({"HVALS", AName});
}

int64_t TRedisClient::SAdd(const std::string& AName, const std::string& AValue) {
    return StrToInt(FirstValue(ExecuteCommand({"SADD", AName, AValue})));
}

std::vector<std::string> TRedisClient::SMembers(const std::string& AName) {
    return ExecuteCommand({"SMEMBERS", AName});
}

int64_t TRedisClient::SCard(const std::string& AName) {
    return StrToInt(FirstValue(ExecuteCommand({"SCARD", AName})));
}

// ---------------------------------------------------------------------------
// TExecuteCmdThread

TExecuteCmdThread::TExecuteCmdThread(std::shared_ptr<TAutoEvent<TRedisReply>> ASign, TRedisClient* ARedis,
                                     std::string ACmd)
    : TWorkerThread(true), FSign(std::move(ASign)), FRedis(ARedis), FCmd(std::move(ACmd)) {
    // Counted at construction, so the client's destructor waits even for a worker that has not
    // started yet.
    FRedis->WorkerStarted();
}

// Runs on the worker's own thread once the exchange is over (or at once when the
// worker never started); the client may be destroyed right after this.
TExecuteCmdThread::~TExecuteCmdThread() {
    FRedis->WorkerEnded();
}

void TExecuteCmdThread::Execute() {
    try {
        // Every exception is swallowed, so a failed command never sets the event and its caller
        // gets "Timeout!" only after the full wait.
        FSign->SetEvent(FRedis->ExecuteCmd(FCmd));
    } catch (...) {
    }
}
