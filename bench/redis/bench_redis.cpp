// Throughput and latency of TRedisClient against hiredis, both talking to the
// same redis-server (started here on a free loopback port) in the same run.
// Usage: bench_redis [iterations per operation, default 40000]
#include <hiredis/hiredis.h>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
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

// Latencies of AOp, ACount calls, appended to AUs; returns the seconds taken.
double Run(int ACount, const std::function<void()>& AOp, std::vector<double>& AUs) {
    auto begin = Clock::now();
    for (int i = 0; i < ACount; ++i) {
        auto t0 = Clock::now();
        AOp();
        AUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

TFigures Figures(std::vector<double>& AUs, double ASeconds) {
    std::sort(AUs.begin(), AUs.end());
    TFigures f;
    f.OpsPerSec = static_cast<double>(AUs.size()) / ASeconds;
    f.P50Us = AUs[AUs.size() / 2];
    f.P99Us = AUs[std::min(AUs.size() - 1, AUs.size() * 99 / 100)];
    return f;
}

// Both clients, AIterations calls each after a warm-up, in alternating slices
// of a few hundred calls. Loopback round trips drift by half between seconds
// on a 2-core machine (where the scheduler puts the server against the
// client), so measuring one client's whole run after the other's compared
// two different machines; alternating slices give both the same drift.
std::pair<TFigures, TFigures> MeasurePair(int AIterations, const std::function<void()>& AOurs,
                                          const std::function<void()>& ARef) {
    const int warmUp = std::min(AIterations / 10, 1000);
    for (int i = 0; i < warmUp; ++i) {
        AOurs();
        ARef();
    }
    constexpr int kSlice = 250;
    std::vector<double> oursUs, refUs;
    oursUs.reserve(static_cast<size_t>(AIterations));
    refUs.reserve(static_cast<size_t>(AIterations));
    double oursSec = 0, refSec = 0;
    for (int done = 0, round = 0; done < AIterations; done += kSlice, ++round) {
        const int n = std::min(kSlice, AIterations - done);
        // Who goes first alternates too, so neither always follows the other's cache state.
        if (round % 2 == 0) {
            oursSec += Run(n, AOurs, oursUs);
            refSec += Run(n, ARef, refUs);
        } else {
            refSec += Run(n, ARef, refUs);
            oursSec += Run(n, AOurs, oursUs);
        }
    }
    return {Figures(oursUs, oursSec), Figures(refUs, refSec)};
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
    int iterations = argc > 1 ? atoi(argv[1]) : 40000;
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
        auto [mine, ref] = MeasurePair(iterations, op.Ours, [&] {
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
