/*
 * Gives the end-to-end tests a real page in headless Chromium. SetUp serves the page over TLS and
 * writes its URL into the web-URL document for game 1001, then hands the browser to a new host as
 * its view backend. start_module and restart_module bring the module up and wait until the page
 * reports ready. frame() is the single step everything else repeats: deliver the browser's posts,
 * move the held clock, tick the module. frames_until and page_until poll by stepping frames.
 * drawn_text and ocr_reads check pixels rather than the DOM: they clip a screenshot to one
 * element's box, read it with tesseract and compare with an edit-distance allowance.
 */
#include "browser_fixture.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace nimbo::test {

void BrowserPageTest::SetUp() {
    ModuleTest::SetUp();
    if (HasFatalFailure()) return;
    // Named by process id and emptied first, so files left by an earlier run with the same id
    // cannot be mistaken for this run's screenshots.
    scratch_ = fs::path(::testing::TempDir()) / ("nimbo_e2e_" + std::to_string(::getpid()));
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
    ASSERT_NE(g_web_backend, nullptr);

    // The page's own server, as the platform's web host: its address goes into the web-URL
    // document of the configuration backend for the helper's game (1001).
    std::string cert, key;
    ASSERT_TRUE(sim::make_self_signed_cert((scratch_ / "tls").string(), cert, key));
    page_server_ = std::make_unique<sim::web_backend>(true, cert, key);
    ASSERT_TRUE(page_server_->serve_page(NIMBO_PAGE_DIR)) << NIMBO_PAGE_DIR;
    ASSERT_GT(page_server_->start(0), 0);
    g_web_backend->set_document(sim::kWebUrlDocPath,
                                R"({"1001":{"url":")" + page_server_->page_url(1001) + R"(","hidden":false}})");

    std::string err;
    auto browser = sim::browser_views::start({}, &err);
    // GTEST_SKIP leaves SetUp here with browser_ and host_ still null; TearDown tests browser_
    // before reading page errors for that reason.
    if (!browser) GTEST_SKIP() << "headless Chromium cannot start here, end-to-end test skipped: " << err;
    browser_ = browser.get();
    host_ = &new_host();
    host_->set_view_backend(std::move(browser));
}

void BrowserPageTest::TearDown() {
    // Released before anything else: the module's shutdown in ModuleTest::TearDown waits on this
    // clock and would stall on a held one.
    vtd_clock_release();  // shutdown waits on the clock
    if (browser_) {
        // Page errors are read while the browser still runs, before the module and the views are
        // shut down.
        const auto errors = browser_->page_errors();
        for (const auto &e : errors) ADD_FAILURE() << "page error: " << e;
    }
    ModuleTest::TearDown();  // the module's shutdown, then the helper
    if (host_) host_->shutdown_views();
    browser_ = nullptr;
    rtc_.reset();
    wake_.reset();
    if (page_server_) page_server_->stop();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
}

void BrowserPageTest::start_module() {
    const fs::path vantor = scratch_ / "vantor";
    ASSERT_TRUE(start_helper({"--voice-runtime", NIMBO_ENGINE_DIR, "--vantor-path", vantor.string(), "--battle"}));
    const fs::path voice = vantor / "apps" / "voice";
    rtc_ = std::make_unique<vox_rtc_controller>((voice / "vox_rtc.dll").string());
    wake_ = std::make_unique<vox_wakeup_controller>((voice / "vox_wakeup.dll").string());
    ASSERT_TRUE(rtc_->ok());
    ASSERT_TRUE(wake_->ok());
    // An idle timeout of zero leaves ending a session to the test, which drives it with
    // push_state.
    rtc_->set_idle_timeout(0);  // the tests end sessions themselves
    ASSERT_TRUE(rtc_->set_model_endpoint(NIMBO_MODEL_BACKEND_PORT, backend_cert_path()));
    ASSERT_TRUE(mod_->initialize(*host_));
    ASSERT_TRUE(page_until("document.body.dataset.pageState === 'ready'", 30))
        << "the page never initialised; page state " << js("document.body.dataset.pageState") << ", view url "
        << browser_->url(kView);
}

void BrowserPageTest::restart_module() {
    // The new module's view must get kView again, so that js(), screenshot() and drawn_text() keep
    // addressing the main page by default.
    mod_->shutdown();  // destroys the view; the new module's view takes its id again
    host_->next_view_id = kView;
    ASSERT_TRUE(mod_->initialize(*host_));
    ASSERT_TRUE(page_until("document.body.dataset.pageState === 'ready'", 30)) << "the page never initialised again";
}

void BrowserPageTest::frame(uint64_t ms) {
    // Browser posts are delivered before the tick, so a message the page sent is handled in the
    // same frame. The host clock advances by ms on every frame, while the desktop clock moves only
    // when held.
    browser_->deliver(*mod_);
    vtd_clock_advance_ms(ms);  // no effect unless held
    mod_->tick(host_->clock_ms += ms);
}

// Steps at least one frame before the first check, and tests done before the deadline, so a
// condition met on the last frame still counts.
bool BrowserPageTest::frames_until(const std::function<bool()> &done, int timeout_s) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        frame();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        // The browser, the engine and the backends run on their own threads: give the next frame
        // a chance to have something, waiting for the browser's next post at most 2 ms.
        browser_->wait_for_input(2);
    }
}

bool BrowserPageTest::page_until(const std::string &expression, int timeout_s) {
    // The !!( ) wrapper turns any truthy JavaScript value into a boolean; a failed evaluation
    // gives a null Value, which asBool reads as false.
    return frames_until([&] { return js("!!(" + expression + ")").asBool(); }, timeout_s);
}

Json::Value BrowserPageTest::js(const std::string &expression, int view) {
    auto v = browser_->evaluate(view, expression);
    // A failed evaluation yields a null Value rather than an error.
    return v ? *v : Json::Value();
}

std::string BrowserPageTest::text_of(const std::string &selector) {
    // The selector is embedded as a JSON string literal, so quotes and backslashes in it cannot
    // break the script.
    const Json::Value v = js("(function(){var e=document.querySelector(" + Json::FastWriter().write(Json::Value(selector)) +
                             ");return e?e.textContent:null;})()");
    // A missing element reads as "<no selector>", so failure messages show which element was
    // absent.
    return v.isString() ? v.asString() : std::string("<no ") + selector + ">";
}

void BrowserPageTest::click(const std::string &selector) {
    const Json::Value ok = js("(function(){var e=document.querySelector(" + Json::FastWriter().write(Json::Value(selector)) +
                              ");if(!e)return false;e.click();return true;})()");
    ASSERT_TRUE(ok.asBool()) << "no " << selector << " to click";
}

std::string BrowserPageTest::screenshot(const std::string &name) {
    const std::string path = (scratch_ / (name + ".png")).string();
    std::string err;
    if (!browser_->save_screenshot(kView, path, &err)) {
        ADD_FAILURE() << "screenshot " << name << ": " << err;
        return "";
    }
    // NIMBO_E2E_SHOTS=<folder> keeps a copy of every screenshot, named after its test.
    if (const char *keep = std::getenv("NIMBO_E2E_SHOTS"); keep && *keep) {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::error_code ec;
        fs::create_directories(keep, ec);
        fs::copy_file(path, fs::path(keep) / (std::string(info->test_suite_name()) + "." + info->name() + "." + name + ".png"),
                      fs::copy_options::overwrite_existing, ec);
    }
    return path;
}

std::string BrowserPageTest::drawn_text(const std::string &selector, std::string *why, const char *langs) {
    const std::string sel = Json::FastWriter().write(Json::Value(selector));
    // The script returns either a reason string or the box. The reason is "missing", "not drawn
    // (empty box)", or "covered by" when the element at the box's centre is neither the element
    // nor inside it.
    const Json::Value box = js("(function(){var e=document.querySelector(" + sel +
                               ");if(!e)return 'missing';var r=e.getBoundingClientRect();"
                               "if(r.width<1||r.height<1)return 'not drawn (empty box)';"
                               "var t=document.elementFromPoint(r.left+r.width/2,r.top+r.height/2);"
                               "if(!t||!(t===e||e.contains(t)))return 'covered by '+(t?t.tagName+'#'+t.id:'nothing');"
                               "return [r.left,r.top,r.width,r.height];})()");
    if (!box.isArray()) {
        if (why) *why = selector + ": " + box.asString();
        return "";
    }
    // A process-wide counter gives every element shot its own file in the per-process scratch
    // folder.
    static int n = 0;
    sim::browser_views::clip_rect clip{box[0].asDouble(), box[1].asDouble(), box[2].asDouble(), box[3].asDouble(), 2};
    const std::string path = (scratch_ / ("element_" + std::to_string(++n) + ".png")).string();
    std::string err;
    if (!browser_->save_screenshot(kView, path, &err, &clip)) {
        if (why) *why = selector + ": screenshot failed: " + err;
        return "";
    }
    // The text comes back squeezed, without whitespace, so a label drawn as "MIC OFF" reads
    // "MICOFF".
    const std::string text = ocr_text(path, true, langs);
    if (why) *why = selector + " reads \"" + text + "\"";
    return text;
}

std::string squeeze(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f') continue;
        // Full-width forms U+FF01..U+FF5E (EF BC 81 .. EF BD 9E) as their ASCII twins: OCR does
        // not tell "！" from "!".
        if (c == 0xEF && i + 2 < text.size()) {
            // The lead byte EF contributes the fixed 0xF000. For "！" (EF BC 81): 0xF000 | (0x3C <<
            // 6) | 0x01 = 0xFF01, and 0xFF01 - 0xFF01 + 0x21 gives '!'.
            const unsigned cp = 0xF000u | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                                (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            if (cp >= 0xFF01 && cp <= 0xFF5E) {
                out += static_cast<char>(cp - 0xFF01 + 0x21);
                i += 2;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

namespace {
std::vector<uint32_t> code_points(const std::string &s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The sequence length comes from the lead byte alone, with no validation. A sequence cut
        // short at the end of the string decodes from the bytes that are present.
        const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // The lead-byte mask is 0x1F for two bytes, 0x0F for three and 0x07 for four. For "水" (E6
        // B0 B4): 6, then 0x1B0, then 0x6C34.
        uint32_t cp = n == 1 ? c : c & (0xFFu >> (n + 1));
        for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
        out.push_back(cp);
        i += n;
    }
    return out;
}
}  // namespace

bool ocr_reads(const std::string &ocr, const std::string &expected) {
    const auto a = code_points(squeeze(ocr)), b = code_points(squeeze(expected));
    // An empty expected text matches only an empty reading.
    if (b.empty()) return a.empty();
    // Levenshtein distance over code points.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    // Allows a third of the expected length in edits, and at least one. A 7-code-point greeting
    // may differ by 2 edits; a 2-code-point word by 1.
    return row[b.size()] <= std::max<size_t>(1, b.size() / 3);
}

std::string ocr_text(const std::string &png_path, bool single_block, const char *langs) {
    if (png_path.empty()) return "";
    const std::string out_base = png_path + ".ocr";
    // tesseract writes its result to out_base plus ".txt". Page segmentation mode 6 reads one
    // uniform block, and mode 11 reads sparse text. A failed run gives "".
    const std::string cmd = "tesseract '" + png_path + "' '" + out_base + "' -l " + langs + " --psm " +
                            (single_block ? "6" : "11") + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "";
    std::ifstream f(out_base + ".txt");
    std::stringstream ss;
    ss << f.rdbuf();
    return squeeze(ss.str());
}

}  // namespace nimbo::test
