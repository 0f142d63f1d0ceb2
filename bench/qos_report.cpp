// The cost of one QoS Report on the caller's thread (the game thread, engine callbacks) while the
// uploader is busy: the collector stand-in holds the request in flight, so every report only
// queues. Reference in the same run: taking a mutex and copying one whole report record (every
// integer and all ten texts), which is what a reporter without shared common texts does per report.
// Report's time includes sanitising the event's texts, its log line and the uploader's queue.
#include <benchmark/benchmark.h>

#include <array>
#include <mutex>
#include <string>

#include "base/log.h"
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

// The whole report record as a reporter without shared texts keeps it: every integer and all ten
// texts, copied per report.
struct full_record {
    int32_t QosID = 0;
    std::array<int32_t, qos_task::kIntSlots> IntList{};
    int32_t IntNum = 6;
    std::array<std::string, qos_task::kStrSlots> StrList;
    int32_t StrNum = 8;
};

void BM_Reference_CopyRecordUnderMutex(benchmark::State &state) {
    std::mutex mu;
    full_record record;
    record.StrList = {"02fc00000001#0#0#3.2.1.7#0###0", "00112233445566778899aabbccddeeff##0##0#0#0",
                      "account-123456", "0.1.0.0", "session 4f1c", "wake word", "1001", "Some Game Title", "", ""};
    for (auto _ : state) {
        full_record copy;
        {
            std::lock_guard lk(mu);
            record.IntList[2]++;
            copy = record;
        }
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_Reference_CopyRecordUnderMutex)->Iterations(kIterations)->Unit(benchmark::kNanosecond);

// Part of Report's time that is the log's: the same "[qos] report" line through the log sink, on
// its own. Report's own work is the difference.
void BM_Reference_ReportLogLine(benchmark::State &state) {
    for (auto _ : state)
        NLOG_INFO("[qos] report qos_id={} kind={} ints={} strs={} via=http", 6052, 30, 10, 8);
    reder_log_sink::instance().flush();
}
BENCHMARK(BM_Reference_ReportLogLine)->Iterations(kIterations)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
