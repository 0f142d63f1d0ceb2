// The sim host: a game-overlay host stand-in. It implements every VTOM_HostApi slot (with a
// configurable table size, so older hosts can be played), records every call, loads the real
// libnimbo.so with dlopen and drives it through its exports with a controllable clock.
//
// Threads: slots are called on the thread that drives the module, except write_log, which the
// module's log sink may call from its writer thread; the records are guarded by one mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nimbo/vtom_host_api.h"

namespace nimbo::sim {

struct host_call {
    std::string slot;    // slot name, e.g. "create_web_view"
    std::string detail;  // arguments, readable
};

struct log_line {
    uint32_t level;
    std::string text;
};

// What shows the host's views beyond the records: a browser in which every view the module
// creates or opens is a page (sim/browser). The host calls it from its slots, on the thread that
// drives the module, after recording the call; view ids are the host's.
class view_backend {
public:
    virtual ~view_backend() = default;
    virtual void create_view(int view_id, const std::string &url, int x, int y, int width, int height) = 0;
    virtual void destroy_view(int view_id) = 0;
    virtual void set_rect(int view_id, int x, int y, int width, int height) = 0;
    virtual void set_visible(int view_id, bool visible) = 0;
    virtual void navigate(int view_id, const std::string &url) = 0;
    virtual void post_to_page(int view_id, const std::string &text) = 0;
    // A popup opened (a new content view, or `view_id` reused) and closed (hidden, kept for reuse).
    virtual void open_popup(int view_id, const std::string &url, const std::string &title, int x, int y, int width,
                            int height) = 0;
    virtual void close_popup(int view_id) = 0;
    // Ends whatever the backend runs (threads, processes); called by the host's shutdown.
    virtual void shutdown() = 0;
};

class sim_host {
public:
    // `table_size`: the size the host declares (192 for a complete table).
    explicit sim_host(uint32_t table_size = VTOM_HOST_API_SIZE);
    // Shuts the view backend down (see shutdown_views).
    ~sim_host();
    sim_host(const sim_host &) = delete;
    sim_host &operator=(const sim_host &) = delete;

    // The backend that shows this host's views; the host owns it from here on. Set it before the
    // module creates its view.
    void set_view_backend(std::unique_ptr<view_backend> backend);
    view_backend *views() const { return views_.get(); }
    // Shuts the backend down and drops it (its threads joined, its processes ended). Call it after
    // the module's shutdown; the destructor does it otherwise.
    void shutdown_views();

    VTOM_HostApi &api() { return api_; }
    VTOM_ModuleInitParams &params() { return params_; }
    void set_module_dir(const std::u16string &dir);

    // Behaviour knobs (set before the module calls).
    int next_view_id = 7;          // create_web_view result for the next view; <= 0 fails
    int surface_result = 1;        // get_surface_size return value
    int surface_width = 1280, surface_height = 720;
    bool login_known = true;       // get_login_info answers
    uint64_t zep_id = 90210;
    int next_popup_view = 100;     // open_web_popup result for a new popup; <= 0 fails
    bool refuse_existing_popup = false;  // open_web_popup with an existing id fails (stale id)
    std::atomic<uint64_t> clock_ms{1000};  // now_ms

    // Records.
    std::vector<host_call> calls() const;
    std::vector<std::string> host_messages() const;        // post_host_message texts
    std::vector<std::string> page_posts() const;           // post_page_message texts
    // post_page_message texts sent to one view, after the first `skip` of them.
    std::vector<std::string> page_posts_to(int view_id, size_t skip = 0) const;
    std::vector<log_line> log_lines() const;               // write_log lines
    size_t count(const std::string &slot) const;
    bool has_log_containing(const std::string &needle) const;
    // Waits until a write_log line contains `needle` (lines come from the module's log writer
    // thread); false after `timeout_ms`.
    bool wait_for_log_containing(const std::string &needle, uint32_t timeout_ms) const;
    void clear_records();
    // How many times the records were cleared (readers of the records use it to start over).
    uint64_t clears() const;

    // Readable dump of every recorded call.
    std::string describe() const;

    void record(std::string slot, std::string detail);
    void record_log(uint32_t level, std::string text);
    void record_host_message(std::string text);
    void record_page_post(int view_id, std::string text);

private:
    std::unique_ptr<view_backend> views_;  // the driving thread's
    VTOM_HostApi api_{};
    VTOM_ModuleInitParams params_{};
    std::u16string module_dir_;
    mutable std::mutex mu_;  // guards the records below
    mutable std::condition_variable log_added_;  // a write_log line was recorded
    std::vector<host_call> calls_;
    std::vector<std::string> host_messages_;
    uint64_t clears_ = 0;
    std::vector<std::string> page_posts_;
    std::vector<int> page_post_views_;  // the view of each page post
    std::vector<log_line> logs_;
};

// libnimbo.so loaded with dlopen, driven through its seven exports.
class module_driver {
public:
    module_driver() = default;
    ~module_driver() { unload(); }
    bool load(const std::string &path, std::string *error = nullptr);
    void unload();
    bool loaded() const { return handle_ != nullptr; }

    int abi_version() const { return get_abi_(); }
    bool initialize(const VTOM_HostApi *api, const VTOM_ModuleInitParams *params) { return init_(api, params); }
    bool initialize(sim_host &host) { return init_(&host.api(), &host.params()); }
    void tick(uint64_t now_ms) { tick_(static_cast<uintptr_t>(now_ms)); }
    void host_message(const std::string &text) { host_msg_(text.data(), static_cast<uint32_t>(text.size())); }
    void host_message_raw(const char *data, uint32_t len) { host_msg_(data, len); }
    void page_message(int view_id, const std::string &text) {
        page_msg_(view_id, text.data(), static_cast<uint32_t>(text.size()));
    }
    void page_message_raw(int view_id, const char *data, uint32_t len) { page_msg_(view_id, data, len); }
    void view_event(int view_id, int event, int detail) { view_event_(view_id, event, detail); }
    void shutdown() { shutdown_(); }

private:
    void *handle_ = nullptr;
    VTOM_GetAbiVersionFn get_abi_ = nullptr;
    VTOM_InitializeFn init_ = nullptr;
    VTOM_TickFn tick_ = nullptr;
    VTOM_OnHostMessageFn host_msg_ = nullptr;
    VTOM_OnPageMessageFn page_msg_ = nullptr;
    VTOM_OnViewEventFn view_event_ = nullptr;
    VTOM_ShutdownFn shutdown_ = nullptr;
};

std::string to_utf8(const char16_t *s);

}  // namespace nimbo::sim
