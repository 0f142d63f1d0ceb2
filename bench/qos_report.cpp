// The cost of one QoS Report on the caller's thread (the game thread, engine callbacks) while the
// uploader is busy: the collector stand-in holds the request in flight, so every report only
// queues. Reference in the same run: taking a mutex and copying one report record, the least any
// reporter that hands a copy to another thread must do.
#include <benchmark/benchmark.h>

#include <mutex>

#include "net/qos_command.h"
#include "qos_collector.h"

namespace {

constexpr int kIterations = 20000;  // every report stays queued: keep the backlog bounded

qos_event sample_event() {
    qos_event ev;
    ev.qos_id = 6052;
    ev.kind = 30;
    ev.ints = {1, 0, 250, 3};
    ev.strs = {"session 4f1c", "wake word"};
    return ev;
}

void BM_Report_UploaderBusy(benchmark::State &state) {
    nimbo::sim::qos_collector collector;
    if (!collector.start()) {
        state.SkipWithError("cannot start the collector stand-in");
        return;
    }
    collector.stall(600000);
    auto q = std::make_unique<qos_command>("127.0.0.1:1", collector.address());
    q->SetVersion(0, 1, 0, 0);
    q->SetDeviceId("02fc00000001");
    q->SetSessionId("00112233445566778899aabbccddeeff");
    q->SetAccountText("account-123456");
    q->SetGameInfo("1001", "Some Game Title");
    const qos_event ev = sample_event();
    q->Report(ev);
    collector.wait_for_arrivals(1, 10000);  // the worker is now held in its first request
    for (auto _ : state) benchmark::DoNotOptimize(q->Report(ev));
    q.reset();  // after the timed loop: abandons the request in flight and the backlog
    collector.stop();
}
BENCHMARK(BM_Report_UploaderBusy)->Iterations(kIterations)->Unit(benchmark::kNanosecond);

void BM_Reference_CopyRecordUnderMutex(benchmark::State &state) {
    std::mutex mu;
    qos_task record;
    record.StrList = {"02fc00000001#0#0#3.2.1.7#0###0", "00112233445566778899aabbccddeeff##0##0#0#0",
                      "account-123456", "0.1.0.0", "session 4f1c", "wake word", "1001", "Some Game Title", "", ""};
    for (auto _ : state) {
        qos_task copy;
        {
            std::lock_guard lk(mu);
            record.IntList[2]++;
            copy = record;
        }
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_Reference_CopyRecordUnderMutex)->Iterations(kIterations)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
