// Fixture of the end-to-end tests: the real libnimbo.so in a sim host whose views are pages of a
// headless Chromium, RIRadiz.exe with the reference voice libraries, the web backend stand-in of
// the integration program (configuration documents, settings) and a second one that serves the
// reference assistant page (sim/page) at the address the web-URL document names for the game.
// The page is the real page; the test looks at it through its DOM and its screenshots.
//
// Tests skip (GTEST_SKIP) only when the browser cannot start.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browser_views.h"
#include "module_fixture.h"
#include "vox_control.h"
#include "vt_desktop.h"
#include "web_backend.h"

namespace nimbo::test {

inline constexpr int kView = 7;  // the sim host's first view id

class BrowserPageTest : public ModuleTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The helper with the reference voice runtime, the engine pointed at the model backend, the
    // module initialised and its page loaded and initialised in the browser (WebInit answered).
    void start_module();
    // Shuts the module down and starts it again on the same host and browser (the engine and the
    // helper stay); the page is loaded anew.
    void restart_module();

    // One frame: the browser's queued posts and view events go to the module, the clocks move
    // `ms` (the desktop's system clock too while it is held) and the module ticks.
    void frame(uint64_t ms = 16);
    // Frames until `done` holds (checked after each), at most `timeout_s` seconds of real time.
    // Between frames it waits for the browser's next post (2 ms at most), never longer.
    bool frames_until(const std::function<bool()> &done, int timeout_s = 20);
    // Frames until the JavaScript expression is true in the page.
    bool page_until(const std::string &expression, int timeout_s = 20);

    // The page's DOM, read with a JavaScript expression (a JSON value; null when it threw).
    Json::Value js(const std::string &expression, int view = kView);
    std::string text_of(const std::string &selector);
    // Clicks an element of the page as the player would (a DOM click).
    void click(const std::string &selector);

    // Screenshot of the view, written to the test's scratch folder (and, with NIMBO_E2E_SHOTS set
    // to a folder, copied there); "" on failure.
    std::string screenshot(const std::string &name);

    // What the screen shows where the DOM puts an element: the element must be topmost at its
    // centre (document.elementFromPoint) and its box is captured at twice its size and read with
    // OCR. White space removed; "" when the element is missing, hidden, covered or unreadable
    // (the reason in `why`). `langs`: tesseract's languages; a phrase in Chinese alone is read
    // with "chi_sim" (with "+eng", some rarer characters come back as Latin letters).
    std::string drawn_text(const std::string &selector, std::string *why = nullptr, const char *langs = "chi_sim+eng");

    sim::sim_host *host_ = nullptr;
    sim::browser_views *browser_ = nullptr;
    std::unique_ptr<sim::web_backend> page_server_;
    std::unique_ptr<vox_rtc_controller> rtc_;
    std::unique_ptr<vox_wakeup_controller> wake_;
    std::filesystem::path scratch_;
};

// The text tesseract reads in a PNG (in `langs`), white space removed; "" when tesseract is
// missing or fails.
// `single_block`: the image is one block of text (an element's box), else a whole page.
std::string ocr_text(const std::string &png_path, bool single_block = false, const char *langs = "chi_sim+eng");
// Text as tesseract's output is compared: white space removed, full-width punctuation and letters
// as ASCII.
std::string squeeze(const std::string &text);
// Whether OCR read `expected` (both squeezed): at most one misread character per three (at least
// one), counted as the edit distance in code points. Tesseract's Chinese model misreads some
// rarer characters of the assistant's phrases ("诶诶，咋啦？" reads as "性族,咋啦?"), so a
// phrase drawn in full still differs in two of six; garbled or missing text differs in most.
bool ocr_reads(const std::string &ocr, const std::string &expected);

}  // namespace nimbo::test
