/*
 * Simulates the host side of the VTOM module interface for tests. sim_host fills a host API table
 * with free functions that get the sim_host back through the table's context pointer, record each
 * call under a mutex, and pass view work on to an optional view backend. Tests and page_driver
 * read the records back as copies. clear_records empties them and counts each clear, so readers
 * that keep indexes can notice. module_driver opens a module library with dlopen and resolves its
 * seven VTOM_ entry points.
 */
#include "sim_host.h"

#include <chrono>
#include <dlfcn.h>

#include <cstring>
#include <sstream>

namespace nimbo::sim {

// Converts a null-terminated UTF-16 string to UTF-8, joining a high surrogate and the low
// surrogate after it into one code point; null gives an empty string.
std::string to_utf8(const char16_t *s) {
    std::string out;
    if (!s) return out;
    for (size_t i = 0; s[i]; ++i) {
        uint32_t cp = s[i];
        // Reading s[i + 1] stops safely at the end, because the terminator 0 lies outside the
        // low-surrogate range. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
        // which is written as four bytes.
        if (cp >= 0xD800 && cp <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        // Example: U+00E9 takes the two-byte branch, giving 0xC0 | (0xE9 >> 6) = 0xC3 and then
        // 0x80 | 0x29 = 0xA9.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

namespace {

// Every table function gets its sim_host from the context pointer that the constructor stored.
sim_host *self(void *ctx) { return static_cast<sim_host *>(ctx); }

// Streams the parts with ", " between them through a fold over the comma operator; join(3, 10, 20)
// gives "3, 10, 20".
template <typename... T>
std::string join(const T &...parts) {
    std::ostringstream os;
    bool first = true;
    ((os << (first ? "" : ", ") << parts, first = false), ...);
    return os.str();
}

int s_create_web_view(void *c, const char16_t *url, int x, int y, int w, int h, int flags) {
    auto *h_ = self(c);
    const int id = h_->next_view_id;
    h_->record("create_web_view", join(to_utf8(url), x, y, w, h, flags, std::string("-> ") + std::to_string(id)));
    // A non-positive next_view_id is returned unchanged, is not advanced and creates no backend
    // view, so setting it to 0 or less makes every creation report failure.
    if (id > 0) h_->next_view_id = id + 1;
    if (id > 0 && h_->views()) h_->views()->create_view(id, to_utf8(url), x, y, w, h);
    return id;
}
void s_destroy_web_view(void *c, int v) {
    self(c)->record("destroy_web_view", join(v));
    if (auto *b = self(c)->views()) b->destroy_view(v);
}
void s_set_view_rect(void *c, int v, int x, int y, int w, int h) {
    self(c)->record("set_view_rect", join(v, x, y, w, h));
    if (auto *b = self(c)->views()) b->set_rect(v, x, y, w, h);
}
void s_set_view_visible(void *c, int v, uint32_t b) {
    // Only the low byte of b counts, so 0x100 is treated as false.
    self(c)->record("set_view_visible", join(v, b & 0xFF));
    if (auto *vb = self(c)->views()) vb->set_visible(v, (b & 0xFF) != 0);
}
void s_set_view_aux_a(void *c, int v, uint32_t x) { self(c)->record("set_view_aux_a", join(v, x)); }
void s_set_view_input_enabled(void *c, int v, uint32_t b) { self(c)->record("set_view_input_enabled", join(v, b & 0xFF)); }
void s_set_view_aux_b(void *c, int v, uint32_t x) { self(c)->record("set_view_aux_b", join(v, x)); }
void s_set_view_aux_c(void *c, int v, uint32_t x) { self(c)->record("set_view_aux_c", join(v, x)); }
void s_navigate(void *c, int v, const char16_t *url) {
    self(c)->record("navigate", join(v, to_utf8(url)));
    if (auto *b = self(c)->views()) b->navigate(v, to_utf8(url));
}
void s_post_page_message(void *c, int v, const char *t) {
    self(c)->record("post_page_message", join(v, t ? t : ""));
    // The post goes both to the general call list and to the per-view post list that page_driver
    // reads.
    self(c)->record_page_post(v, t ? t : "");
    if (auto *b = self(c)->views()) b->post_to_page(v, t ? t : "");
}
void s_post_host_message(void *c, const char *t) {
    self(c)->record("post_host_message", t ? t : "");
    self(c)->record_host_message(t ? t : "");
}
void s_write_log(void *c, uint32_t level, const char *t) { self(c)->record_log(level, t ? t : ""); }
// Simulated time is whatever clock_ms holds; it is read atomically because module threads may call
// this.
uint64_t s_now_ms(void *c) { return self(c)->clock_ms.load(); }
void s_set_view_input_exclusive(void *c, int v, uint32_t x) { self(c)->record("set_view_input_exclusive", join(v, x)); }
void s_set_view_hit_test(void *c, int v, uint32_t m, uint32_t a) { self(c)->record("set_view_hit_test", join(v, m, a)); }
// Reports the configured size and returns surface_result as set; null out-pointers are skipped.
int s_get_surface_size(void *c, int *w, int *h) {
    auto *h_ = self(c);
    if (w) *w = h_->surface_width;
    if (h) *h = h_->surface_height;
    return h_->surface_result;
}
void s_exit_overlay(void *c) { self(c)->record("exit_overlay", ""); }
void s_request_full_refresh(void *c, uint32_t ms) { self(c)->record("request_full_refresh", join(ms)); }
int s_get_login_info(void *c, VTOM_LoginInfo *out) {
    auto *h_ = self(c);
    if (!out) return 0;
    // The call is recorded before login_known is checked, so a refused lookup still shows in
    // calls(); only zep_id is written, and only on success.
    h_->record("get_login_info", join(out->size));
    if (!h_->login_known) return 0;
    out->zep_id = h_->zep_id;
    return 1;
}
void s_reserved(void *c) { self(c)->record("reserved_slot", ""); }
int s_open_web_popup(void *c, int existing, const char16_t *url, const char *title, int x, int y, int w, int h) {
    auto *h_ = self(c);
    h_->record("open_web_popup", join(existing, to_utf8(url), title ? title : "", x, y, w, h));
    int id = 0;
    // A positive existing id is reused unless refuse_existing_popup is set, in which case the call
    // returns 0; otherwise a new id comes from next_popup_view, which advances only while it is
    // positive.
    if (existing > 0) {
        id = h_->refuse_existing_popup ? 0 : existing;
    } else {
        id = h_->next_popup_view;
        if (id > 0) h_->next_popup_view = id + 1;
    }
    if (id > 0 && h_->views()) h_->views()->open_popup(id, to_utf8(url), title ? title : "", x, y, w, h);
    return id;
}
void s_close_web_popup(void *c, int v) {
    self(c)->record("close_web_popup", join(v));
    if (auto *b = self(c)->views()) b->close_popup(v);
}

}  // namespace

sim_host::sim_host(uint32_t table_size) {
    // The size field takes whatever the caller passes, whatever number of slots are filled below.
    api_.size = table_size;
    api_.version = VTOM_HOST_API_VERSION;
    api_.context = this;
    api_.create_web_view = s_create_web_view;
    api_.destroy_web_view = s_destroy_web_view;
    api_.set_view_rect = s_set_view_rect;
    api_.set_view_visible = s_set_view_visible;
    api_.set_view_aux_a = s_set_view_aux_a;
    api_.set_view_input_enabled = s_set_view_input_enabled;
    api_.set_view_aux_b = s_set_view_aux_b;
    api_.set_view_aux_c = s_set_view_aux_c;
    api_.navigate = s_navigate;
    api_.post_page_message = s_post_page_message;
    api_.post_host_message = s_post_host_message;
    api_.write_log = s_write_log;
    api_.now_ms = s_now_ms;
    api_.set_view_input_exclusive = s_set_view_input_exclusive;
    api_.set_view_hit_test = s_set_view_hit_test;
    api_.get_surface_size = s_get_surface_size;
    api_.exit_overlay = s_exit_overlay;
    api_.request_full_refresh = s_request_full_refresh;
    api_.get_login_info = s_get_login_info;
    api_.reserved_slot = s_reserved;
    api_.open_web_popup = s_open_web_popup;
    api_.close_web_popup = s_close_web_popup;
    params_.module_id = 42;
    params_.module_dir = nullptr;
    params_.parent_pid = 0;
}

// Shuts the backend down explicitly before any member is destroyed.
sim_host::~sim_host() { shutdown_views(); }

void sim_host::set_view_backend(std::unique_ptr<view_backend> backend) {
    // The old backend is shut down before the new one replaces it, so two are never live at once.
    shutdown_views();
    views_ = std::move(backend);
}

void sim_host::shutdown_views() {
    if (!views_) return;
    views_->shutdown();
    views_.reset();
}

void sim_host::set_module_dir(const std::u16string &dir) {
    module_dir_ = dir;
    // params_.module_dir points into module_dir_'s buffer, so it must be pointed again each time
    // the string is assigned.
    params_.module_dir = module_dir_.c_str();
}

void sim_host::record(std::string slot, std::string detail) {
    std::lock_guard lk(mu_);
    calls_.push_back({std::move(slot), std::move(detail)});
}
void sim_host::record_log(uint32_t level, std::string text) {
    {
        std::lock_guard lk(mu_);
        logs_.push_back({level, std::move(text)});
    }
    // The notify comes after the lock is released, so woken waiters can take mu_ right away.
    log_added_.notify_all();
}
void sim_host::record_host_message(std::string text) {
    std::lock_guard lk(mu_);
    host_messages_.push_back(std::move(text));
}
void sim_host::record_page_post(int view_id, std::string text) {
    std::lock_guard lk(mu_);
    // page_posts_ and page_post_views_ are parallel lists: index i in one matches index i in the
    // other, and both grow under the same lock.
    page_posts_.push_back(std::move(text));
    page_post_views_.push_back(view_id);
}

std::vector<host_call> sim_host::calls() const {
    std::lock_guard lk(mu_);
    // Accessors return copies taken under the lock, so callers can keep reading while module
    // threads record more.
    return calls_;
}
std::vector<std::string> sim_host::host_messages() const {
    std::lock_guard lk(mu_);
    return host_messages_;
}
std::vector<std::string> sim_host::page_posts() const {
    std::lock_guard lk(mu_);
    return page_posts_;
}
std::vector<std::string> sim_host::page_posts_to(int view_id, size_t skip) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    size_t seen = 0;
    for (size_t i = 0; i < page_posts_.size(); ++i) {
        if (page_post_views_[i] != view_id) continue;
        // skip counts only posts to view_id. Example: posts to views 1, 2, 1, 1 with view_id 1 and
        // skip 1 return the third and fourth posts.
        if (seen++ >= skip) out.push_back(page_posts_[i]);
    }
    return out;
}
std::vector<log_line> sim_host::log_lines() const {
    std::lock_guard lk(mu_);
    return logs_;
}
size_t sim_host::count(const std::string &slot) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto &c : calls_) n += c.slot == slot;
    return n;
}
bool sim_host::has_log_containing(const std::string &needle) const {
    std::lock_guard lk(mu_);
    for (const auto &l : logs_)
        if (l.text.find(needle) != std::string::npos) return true;
    return false;
}
bool sim_host::wait_for_log_containing(const std::string &needle, uint32_t timeout_ms) const {
    std::unique_lock lk(mu_);
    // The predicate is checked before any waiting, so a line already logged returns true at once;
    // false means the timeout passed with no match.
    return log_added_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        for (const auto &l : logs_)
            if (l.text.find(needle) != std::string::npos) return true;
        return false;
    });
}
void sim_host::clear_records() {
    std::lock_guard lk(mu_);
    calls_.clear();
    host_messages_.clear();
    page_posts_.clear();
    page_post_views_.clear();
    logs_.clear();
    // clears_ lets readers that keep counts into page_posts_, such as page_driver, see that those
    // counts no longer apply.
    ++clears_;
}

uint64_t sim_host::clears() const {
    std::lock_guard lk(mu_);
    return clears_;
}

std::string sim_host::describe() const {
    std::lock_guard lk(mu_);
    std::ostringstream os;
    for (const auto &c : calls_) os << "  host." << c.slot << "(" << c.detail << ")\n";
    return os.str();
}

bool module_driver::load(const std::string &path, std::string *error) {
    // Any library loaded before is closed first.
    unload();
    // RTLD_NOW makes unresolved symbols fail here instead of at first call, and RTLD_LOCAL keeps
    // the module's symbols out of lookups for libraries loaded later.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        if (error) *error = ::dlerror();
        return false;
    }
    auto sym = [&](const char *name) { return ::dlsym(handle_, name); };
    get_abi_ = reinterpret_cast<VTOM_GetAbiVersionFn>(sym("VTOM_GetAbiVersion"));
    init_ = reinterpret_cast<VTOM_InitializeFn>(sym("VTOM_Initialize"));
    tick_ = reinterpret_cast<VTOM_TickFn>(sym("VTOM_Tick"));
    host_msg_ = reinterpret_cast<VTOM_OnHostMessageFn>(sym("VTOM_OnHostMessage"));
    page_msg_ = reinterpret_cast<VTOM_OnPageMessageFn>(sym("VTOM_OnPageMessage"));
    view_event_ = reinterpret_cast<VTOM_OnViewEventFn>(sym("VTOM_OnViewEvent"));
    shutdown_ = reinterpret_cast<VTOM_ShutdownFn>(sym("VTOM_Shutdown"));
    // All seven entry points are required; if any is missing, the library is closed again and load
    // fails.
    if (!get_abi_ || !init_ || !tick_ || !host_msg_ || !page_msg_ || !view_event_ || !shutdown_) {
        if (error) *error = "missing VTOM_ export";
        unload();
        return false;
    }
    return true;
}

void module_driver::unload() {
    if (handle_) ::dlclose(handle_);
    handle_ = nullptr;
}

}  // namespace nimbo::sim
