// Requests per second against the loopback web backend stand-in (HTTPS, one document GET per
// request, a new connection each time): the module's HTTP client with its three workers and
// main-thread delivery, side by side with bare libcurl easy handles on three threads doing the
// same requests. The ratio of the two is the client's overhead.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/main_thread_queue.h"
#include "net/http_client.h"
#include "web_backend.h"

namespace {

// Each iteration issues this many GETs, and items processed is iterations times it: 10 iterations
// report 300 requests.
constexpr int kBatch = 30;  // requests per benchmark iteration

// Starts the HTTPS backend with a self-signed certificate and aborts the process if the
// certificate or the listening port fails, so neither benchmark can run against a dead server.
struct fixture {
    std::unique_ptr<nimbo::sim::web_backend> backend;
    std::string url;
    fixture() {
        const std::string dir = std::filesystem::temp_directory_path().string() + "/nimbo_bench_tls";
        std::string cert, key;
        if (!nimbo::sim::make_self_signed_cert(dir, cert, key)) std::abort();
        backend = std::make_unique<nimbo::sim::web_backend>(true, cert, key);
        const int port = backend->start();
        if (port <= 0) std::abort();
        // The body is 2048 spaces followed by a small JSON object, so every response carries a
        // little over 2 KB.
        backend->set_document(nimbo::sim::kWebUrlDocPath, std::string(2048, ' ') + "{\"1\":{\"url\":\"u\"}}");
        url = "https://127.0.0.1:" + std::to_string(port) + nimbo::sim::kWebUrlDocPath;
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Runs on the thread that first calls fx(), which is also the thread that drains the
        // main-thread queue in BM_HttpClient.
        nimbo::main_thread::SetMainThread();
    }
};

// A function-local static, so the backend, the URL and curl_global_init are set up once and shared
// by both benchmarks.
fixture &fx() {
    static fixture f;
    return f;
}

void BM_HttpClient(benchmark::State &state) {
    auto &f = fx();
    auto &client = ulmo_zep::http_util::http_client::instance();
    client.start();
    int failures = 0;
    for (auto _ : state) {
        int done = 0;
        for (int i = 0; i < kBatch; ++i) {
            auto op = ulmo_zep::http_util::make_http_op(f.url);
            // The callback is delivered through the main-thread queue and runs inside Drain on
            // this thread, which is why done and failures are plain ints.
            op->set_timeout(10).set_ignore_cert_errors().set_callback([&](const ulmo_zep::http_util::http_res &r) {
                ++done;
                if (r.status != 0 || r.http_code != 200) ++failures;
            });
            client.start_task(std::move(op));
        }
        // Drain returns how many callbacks it ran; when it ran none, the loop sleeps 100 µs rather
        // than spinning.
        while (done < kBatch) {
            if (nimbo::main_thread::Drain() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    client.stop();
    if (failures) state.SkipWithError("requests failed");
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// libcurl treats a return value other than s * n as a write error and aborts the transfer.
size_t sink(char *data, size_t s, size_t n, void *user) {
    static_cast<std::string *>(user)->append(data, s * n);
    return s * n;
}

void BM_BareCurl(benchmark::State &state) {
    auto &f = fx();
    std::atomic<int> failures{0};
    for (auto _ : state) {
        std::atomic<int> next{0};
        std::vector<std::thread> threads;
        // Uses the same thread count as the client's workers, so the two figures compare like with
        // like.
        for (int t = 0; t < ulmo_zep::http_util::kWorkerCount; ++t) {
            threads.emplace_back([&] {
                // fetch_add returns the old value, so exactly kBatch requests run across all
                // threads. With 3 threads, slots 0 to 29 are performed and every thread then sees
                // 30 or more and exits.
                while (next.fetch_add(1) < kBatch) {
                    CURL *e = curl_easy_init();
                    std::string body;
                    curl_easy_setopt(e, CURLOPT_URL, f.url.c_str());
                    // Keeps libcurl from using signals for its timeouts, which it needs when it
                    // runs on several threads.
                    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
                    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
                    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
                    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
                    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &sink);
                    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
                    long code = 0;
                    if (curl_easy_perform(e) != CURLE_OK) ++failures;
                    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
                    // A failed perform leaves code at 0 and is counted twice; only whether
                    // failures is nonzero matters.
                    if (code != 200) ++failures;
                    curl_easy_cleanup(e);
                }
            });
        }
        for (auto &t : threads) t.join();
    }
    if (failures) state.SkipWithError("requests failed");
    state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

// Real time is used because the requests run on other threads.
BENCHMARK(BM_BareCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HttpClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
