// Throughput and latency of TRedisClient against hiredis, both talking to the
// same redis-server (started here on a free loopback port) in the same run.
// Usage: bench_redis [iterations per operation, default 20000]
#include <hiredis/hiredis.h>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/BenchFigure.h"
#include "serverlink/RedisClient.h"
#include "support/RedisTestServer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TFigures {
    double OpsPerSec = 0;
    double P50Us = 0;
    double P99Us = 0;
};

// Runs AOp AIterations times after a warm-up; the figures of the run.
TFigures Measure(int AIterations, const std::function<void()>& AOp) {
    for (int i = 0; i < std::min(AIterations / 10, 1000); ++i) AOp();
    std::vector<double> us;
    us.reserve(static_cast<size_t>(AIterations));
    auto begin = Clock::now();
    for (int i = 0; i < AIterations; ++i) {
        auto t0 = Clock::now();
        AOp();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    double total = std::chrono::duration<double>(Clock::now() - begin).count();
    std::sort(us.begin(), us.end());
    TFigures f;
    f.OpsPerSec = AIterations / total;
    f.P50Us = us[us.size() / 2];
    f.P99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return f;
}

// The better of two runs (by throughput), to soften a busy machine.
TFigures Best(int AIterations, const std::function<void()>& AOp) {
    TFigures a = Measure(AIterations, AOp);
    TFigures b = Measure(AIterations, AOp);
    return a.OpsPerSec >= b.OpsPerSec ? a : b;
}

void Check(bool AOk, const char* AWhat) {
    if (!AOk) {
        fprintf(stderr, "bench_redis: %s failed\n", AWhat);
        exit(1);  // NOLINT(concurrency-mt-unsafe): the bench runs one thread
    }
}

redisReply* HiredisCommand(redisContext* AContext, const std::vector<std::string>& AArgs) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : AArgs) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    return static_cast<redisReply*>(
        redisCommandArgv(AContext, static_cast<int>(argv.size()), argv.data(), lens.data()));
}

}  // namespace

int main(int argc, char** argv) {
    int iterations = argc > 1 ? atoi(argv[1]) : 20000;
    if (iterations < 100) iterations = 100;

    TRedisTestServer server;
    if (!server.Start()) {
        fprintf(stderr, "bench_redis: %s\n", server.ErrorText().c_str());
        return 1;
    }

    // A command record as the channel publishes it, and a value of similar size.
    const std::string record =
        "{\"From\":\"Client.Seat01\",\"ID\":\"{6F9619FF-8B86-D011-B42D-00C04FC964FF}\",\"Name\":"
        "\"SetExamState\","
        "\"Type\":0,\"Flag\":0,\"FlagMsg\":\"\",\"Data\":\"{\\\"EcpID\\\":1,\\\"ExamineeID\\\":"
        "\\\"20240001\\\"}\","
        "\"IsOneWay\":true}";
    TRedisClient ours("127.0.0.1", server.Port(), "", 5000, 5000);
    Check(ours.SetValue("bench:key", record), "SET");
    Check(ours.HSet("ConfigTable", "RoundIdentity", "R-2024-0001"), "HSET");

    redisContext* hi = redisConnect("127.0.0.1", server.Port());
    Check(hi && !hi->err, "hiredis connect");

    struct TOp {
        const char* Name;
        std::vector<std::string> Args;
        std::function<void()> Ours;
    };
    std::vector<TOp> ops = {
        {"PING", {"PING"}, [&] { Check(ours.Ping(), "PING"); }},
        {"GET",
         {"GET", "bench:key"},
         [&] { Check(ours.GetValue("bench:key").size() == record.size(), "GET"); }},
        {"HGET",
         {"HGET", "ConfigTable", "RoundIdentity"},
         [&] { Check(ours.HGet("ConfigTable", "RoundIdentity") == "R-2024-0001", "HGET"); }},
        {"PUBLISH",
         {"PUBLISH", "ShellCmdList", record},
         [&] { Check(ours.Publish("ShellCmdList", record) == 0, "PUBLISH"); }},
    };

    printf("Redis client vs hiredis, %d calls per operation, one connection each, loopback\n", iterations);
    printf("%-8s | %12s %9s %9s | %12s %9s %9s | %s\n", "op", "ours op/s", "p50 us", "p99 us", "hiredis op/s",
           "p50 us", "p99 us", "throughput ratio");
    for (const TOp& op : ops) {
        TFigures mine = Best(iterations, op.Ours);
        TFigures ref = Best(iterations, [&] {
            redisReply* r = HiredisCommand(hi, op.Args);
            Check(r && r->type != REDIS_REPLY_ERROR, op.Name);
            freeReplyObject(r);
        });
        printf("%-8s | %12.0f %9.1f %9.1f | %12.0f %9.1f %9.1f | %.2f\n", op.Name, mine.OpsPerSec, mine.P50Us,
               mine.P99Us, ref.OpsPerSec, ref.P50Us, ref.P99Us, mine.OpsPerSec / ref.OpsPerSec);
        benchfig::Print(
            std::string("Redis ") + op.Name + " throughput", benchfig::Format("%.0f op/s", mine.OpsPerSec),
            benchfig::Format("%.0f op/s", ref.OpsPerSec), benchfig::Ratio(mine.OpsPerSec, ref.OpsPerSec),
            ">= 0.90x", benchfig::Verdict(mine.OpsPerSec >= 0.9 * ref.OpsPerSec));
    }
    redisFree(hi);
    return 0;
}
