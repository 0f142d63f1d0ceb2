// nimbo-host --demo --browser: the demo with the assistant page in a real browser. The module runs
// in the sim host as in the plain demo, but its view is a headless Chromium page showing the
// reference assistant page (sim/page), served by the web backend stand-in at the address the
// web-URL document names. A scripted session runs through the stages a player sees; at each one
// the demo prints what the page shows and writes a PNG screenshot of the view.
//
//   nimbo-host --demo --browser [--out DIR] [--module PATH]
//
// Exit 0 when every stage was reached on the page, 1 otherwise, 2 when the browser cannot start.
#include "browser_demo.h"

#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browser_views.h"
#include "helper_process.h"
#include "model_backend.h"
#include "sim_host.h"
#include "vox_control.h"
#include "vt_desktop.h"
#include "web_backend.h"

namespace fs = std::filesystem;

namespace nimbo::sim {
namespace {

// The view id that every page query and screenshot uses unless a stage names another one; it is
// the same id the plain demo addresses as the module's first view.
constexpr int kView = 7;
// The view id that stage 14 looks for once the detail page opens; that stage checks and
// photographs this view instead of kView.
constexpr int kPopupView = 100;

// Quotes a string as a JavaScript literal by writing it as a JSON string value, so quotes,
// backslashes and non-ASCII text survive being spliced into evaluated script. The writer ends its
// output with a newline, which is stripped here. Example: a"b comes out as "a\"b".
std::string js_string(const std::string &s) {
    std::string out = Json::FastWriter().write(Json::Value(s));
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class browser_demo {
public:
    browser_demo(fs::path out, std::string module_path) : out_(std::move(out)), module_path_(std::move(module_path)) {}

    // Sets up every service the module talks to, each before the things that depend on it, then
    // runs the stages. Any setup failure goes through fail_setup, which tears down whatever exists
    // and returns 1. The result is 0 only when every stage was reached and the page reported no
    // script errors.
    int run() {
        // A scratch root per process id, so two demos running at once share no drives, settings or
        // certificates; cleanup removes it.
        base_ = fs::temp_directory_path() / ("nimbo-demo-browser-" + std::to_string(getpid()));
        fs::create_directories(base_ / "drives" / "C");
        fs::create_directories(out_);
        // The debug settings file on the scratch C drive selects the test backend (ServerMode=2),
        // as the plain demo does. A file that cannot be opened is not fatal here.
        std::FILE *ini = std::fopen((base_ / "drives" / "C" / "vtdebug.txt").c_str(), "w");
        if (ini) {
            std::fputs("[VoiceHelper]\r\nServerMode=2\r\n", ini);
            std::fclose(ini);
        }
        // The module's platform layer finds its drives and the user's settings folder through
        // these variables, so both land inside the scratch root. They are set before the module is
        // loaded.
        setenv("NIMBO_DRIVE_ROOT", (base_ / "drives").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (base_ / "appdata").c_str(), 1);
        std::string cert, key;
        // One self-signed certificate serves the page server, the configuration backend and the
        // model channel.
        if (!make_self_signed_cert((base_ / "tls").string(), cert, key)) return fail_setup("no certificate (openssl missing?)");

        // The page's server and the configuration backend that names it for the game (1001).
        page_server_ = std::make_unique<web_backend>(true, cert, key);
        // Port 0 lets the page server take any free port. Its URL is read back for the web-URL
        // document, so this server has to start before that document is set.
        if (!page_server_->serve_page(NIMBO_PAGE_DIR) || page_server_->start(0) <= 0) return fail_setup("page server");
        backend_ = std::make_unique<web_backend>(true, cert, key);
        backend_->set_document(kVoiceHelperDocPath,
                               R"({"voice_helper":{"switch":[{"setting":[{"id":"scene_guide_switch","state":1},)"
                               R"({"id":"wake_word_switch","state":1}]}]}})");
        // Maps game 1001 to the page server's address, which is the page the module loads into its
        // view.
        backend_->set_document(kWebUrlDocPath, R"({"1001":{"url":")" + page_server_->page_url(1001) + R"(","hidden":false}})");
        // Unlike the page server, the backend has to bind the build's fixed backend port. start
        // returns the port it bound, and any other value is treated as a busy port.
        if (backend_->start(NIMBO_DEMO_BACKEND_PORT) != NIMBO_DEMO_BACKEND_PORT) return fail_setup("backend port busy");
        model_ = std::make_unique<model_backend>(cert, key);
        if (model_->start(0) <= 0) return fail_setup("model backend: " + model_->error());

        const fs::path vantor = base_ / "Vantor";
        // The helper installs the voice runtime under the Vantor path and runs with a battle block
        // (--battle) tied to this process id. The controllers below open the installed libraries,
        // so the helper has to be running first.
        if (!helper_.start(helper_process::default_path(),
                           {"--voice-runtime", NIMBO_ENGINE_DIR, "--vantor-path", vantor.string(), "--battle",
                            "--game-pid", std::to_string(getpid())},
                           true))
            return fail_setup("helper stand-in");
        const fs::path voice = vantor / "apps" / "voice";
        rtc_ = std::make_unique<vox_rtc_controller>((voice / "vox_rtc.dll").string());
        wake_ = std::make_unique<vox_wakeup_controller>((voice / "vox_wakeup.dll").string());
        // Both controllers load the very libraries the module will load. This is how the demo
        // fires wake words, emits recognition results and holds playback.
        if (!rtc_->ok() || !wake_->ok()) return fail_setup("voice runtime");
        rtc_->set_idle_timeout(0);  // the demo ends the session itself
        // Each utterance reports playback complete 300 ms after it starts, until stage 08 switches
        // the engine to holding it.
        rtc_->set_tts_complete_delay(300);
        rtc_->set_model_endpoint(static_cast<uint32_t>(model_->port()), cert);

        // A 1280x720 game window at the screen origin, owned by this process and put in front so
        // that injected key presses go to the game.
        vtd_set_screen_size(1920, 1080);
        game_ = vtd_create_window(static_cast<uint32_t>(getpid()), 0, "GameWindow", {0, 0, 1280, 720}, {0, 0, 1280, 720}, 1);
        vtd_set_foreground_window(game_);

        std::string err;
        // A failed browser start is the only path that returns 2. cleanup still runs, because the
        // servers and the helper are already up by then.
        auto b = browser_views::start({}, &err);
        if (!b) {
            std::printf("headless Chromium cannot start: %s\n", err.c_str());
            cleanup();
            return 2;
        }
        // The host takes ownership of the browser views. browser_ is a borrowed pointer that stays
        // valid for as long as host_ lives.
        browser_ = b.get();
        host_.set_view_backend(std::move(b));
        host_.params().parent_pid = static_cast<uint32_t>(getpid());
        if (!mod_.load(module_path_, &err)) return fail_setup("cannot load " + module_path_ + ": " + err);
        std::printf("== nimbo demo, the assistant page in headless Chromium ==\n");
        std::printf("page served at %s\nscreenshots go to %s\n\n", page_server_->page_url(1001).c_str(), out_.c_str());
        if (!mod_.initialize(host_)) return fail_setup("VTOM_Initialize returned false");
        // From here on, cleanup has to shut the module down if anything returns early.
        initialised_ = true;

        stages();

        // The module is shut down before the page errors are read and the views are torn down.
        // Clearing initialised_ keeps cleanup from shutting the module down a second time.
        mod_.shutdown();
        initialised_ = false;
        const auto errors = browser_->page_errors();
        for (const auto &e : errors) std::printf("page error: %s\n", e.c_str());
        cleanup();
        std::printf("\n%d of %d stages reached; screenshots in %s\n", reached_, total_, out_.c_str());
        // Page script errors fail the demo even when every stage was reached.
        return reached_ == total_ && errors.empty() ? 0 : 1;
    }

private:
    // Each stage waits up to 20 s for its condition. The frames_until waits between stages are
    // limited to 10 s and are not counted, so a miss there only shows up in the next stage. Stages
    // depend on the state the earlier ones leave: stage 09, for example, needs the goodbye that
    // stage 08 held.
    void stages() {
        stage("01_page_ready", "the page loads from the configured address and initialises",
              [&] { return page("document.body.dataset.pageState === 'ready'") && wake_->listening(); });
        // The wake word, twice: the first one a user ever says only arms the gate.
        wake_->fire_wake();
        // The module logs the first wake word as arming its gate. Waiting for that line ensures
        // the second wake word is only sent after the first one was handled.
        frames_until([&] { return host_.has_log_containing("First wakeup gate: first trigger"); }, 10);
        wake_->fire_wake();
        stage("02_listening", "the wake word: the assistant listens, the wake phrase shown as the user's words",
              [&] { return state() == "listening" && last("user") == "小柚小柚"; });
        stage("03_greeting", "the greeting half a second later", [&] { return !last("assistant").empty(); });

        ask("首领怎么打？");
        stage("04_answer_streaming", "a typed question: the answer streams in",
              [&] { return page("document.querySelector('#conversation li.assistant[data-done=\"0\"]') !== null"); });
        // data-done '1' on the newest assistant item marks the end of the stream. The state
        // returning to listening shows the module is ready for the next question.
        stage("05_answer", "the whole answer", [&] { return page(last_done_js()) && state() == "listening"; });

        // A spoken question: the recognised text types in, then the answer.
        rtc_->emit_asr(R"({"text":"回血药水在哪里","definite":false})");
        // A partial result (definite false), which the page shows in #live-text. Each of these CJK
        // characters takes three bytes in UTF-8, so size() of 9 bytes means three characters.
        stage("06_live_transcript", "a spoken question types in live",
              [&] { return text("#live-text").size() >= 9; });  // three characters at least
        // The definite result carries the whole question, one character longer than the partial
        // one, and it is the text stage 07 expects as the user's newest item.
        rtc_->emit_asr(R"({"text":"回血药水在哪里买","definite":true})");
        stage("07_spoken_answer", "the spoken question and its answer",
              [&] { return last("user") == "回血药水在哪里买" && page(last_done_js()) && last("assistant").find("药水") != std::string::npos; });

        // Silence, while the session is live: the engine closes it for inactivity. The goodbye's
        // playback is held until its screenshot is taken: the page shows it with the assistant
        // still open, and closes only once the engine reports it played.
        const std::string before = last("assistant");
        // VOX_TTS_HOLD keeps the goodbye's playback from completing until emit_tts_complete is
        // called, so stage 08 can photograph the goodbye while the assistant is still open.
        rtc_->set_tts_complete_delay(VOX_TTS_HOLD);
        // Clearing the recorded calls first means wait_call below can only match a SpeakText made
        // after this point.
        rtc_->clear_calls();
        // The state push that leads the engine to close the session for inactivity; the arguments
        // are the engine controller's own codes.
        rtc_->push_state(0, 2);
        stage("08_goodbye", "silence: the goodbye, the assistant open while it plays",
              [&] { return last("assistant") != before && state() != "closed"; });
        // Playback is released only once the engine has been asked to speak "[done]". If that call
        // never comes, no completion is sent and stage 09 waits out its 20 s.
        if (rtc_->wait_call(R"(SpeakText({"text":"[done]"})")) rtc_->emit_tts_complete();
        stage("09_closed", "the goodbye played, the assistant closed", [&] { return state() == "closed"; });

        // Settings: the hotkey set on the page, then pressed with the game in front.
        js("document.getElementById('hotkey').value = 'CTRL+ALT+H'; document.getElementById('hotkey-apply').click()");
        // The page reports the registration result in data-code. The demo waits for '0' before any
        // key goes down, so the presses never meet an unregistered hotkey.
        frames_until([&] { return page("document.getElementById('hotkey-result').dataset.code === '0'"); }, 10);
        constexpr uint32_t kDown = 0x0104, kUp = 0x0105, kCtrl = 0x11, kAlt = 0x12;
        // The modifiers go down before H and come up after it, in the order a real CTRL+ALT+H
        // press produces.
        vtd_inject_key(kDown, kCtrl, 0);
        vtd_inject_key(kDown, kAlt, 0);
        vtd_inject_key(kDown, 'H', 0);
        vtd_inject_key(kUp, 'H', 0);
        vtd_inject_key(kUp, kAlt, 0);
        vtd_inject_key(kUp, kCtrl, 0);
        stage("10_hotkey", "the hotkey set on the page is registered and its press reaches the page",
              [&] { return page("document.getElementById('hotkey-toast').dataset.count === '1'"); });

        // The helper's battle command switches its battle block; the page shows #battle while the
        // game is in battle.
        helper_.command("battle in 1");
        stage("11_in_battle", "a battle: the page shows the in-battle state",
              [&] { return page("!document.getElementById('battle').hidden"); });
        // The battle ends again so the later stages run outside a battle; the wait confirms the
        // page hid the element.
        helper_.command("battle in 0");
        frames_until([&] { return page("document.getElementById('battle').hidden"); }, 10);

        // Two clicks: the first turns the microphone off for stage 12, and the second turns it
        // back on so the rest of the session runs with it on.
        js("document.getElementById('mic').click()");
        stage("12_mic_off", "the microphone switched off on the page (saved by the module)",
              [&] { return page("document.getElementById('mic').dataset.state === '0'"); });
        js("document.getElementById('mic').click()");
        frames_until([&] { return page("document.getElementById('mic').dataset.state === '1'"); }, 10);

        js("document.getElementById('switches').click()");
        stage("13_scene_content", "the switch settings come as \"scene\" content",
              [&] { return page("document.querySelector('#scenes li[data-type=\"scene\"]') !== null"); });

        js("document.getElementById('detail').click()");
        stage(
            "14_guide_popup", "the web panel's detail page opens as a further page",
            [&] {
                // has_view and visible are tested first, so the page query on the popup only runs
                // once that view exists.
                return browser_->has_view(kPopupView) && browser_->visible(kPopupView) &&
                       page("document.getElementById('guide-text') !== null", kPopupView);
            },
            kPopupView);
        // Closes the panel the way the page itself would, by posting a service request through
        // window.nimbo; the wait confirms the popup view went hidden.
        js("window.nimbo.postMessage(JSON.stringify({type:'nimbo-service',request_id:'close-panel',cmd:'Srv_InGame_ClosePanel',body:{}}))");
        frames_until([&] { return !browser_->visible(kPopupView); }, 10);

    }

    // Runs frames until `reached` (20 s at most), prints what the page shows and takes a screenshot.
    void stage(const std::string &name, const std::string &what, const std::function<bool()> &reached, int view = kView) {
        // Every call counts toward total_ whether or not its condition is reached. The screenshot
        // is taken either way, so a missed stage still leaves a picture of what the page showed.
        ++total_;
        const bool ok = frames_until(reached, 20);
        // The bool adds 1 when the stage was reached and 0 otherwise.
        reached_ += ok;
        const std::string path = (out_ / (name + ".png")).string();
        std::string err;
        const bool shot = browser_->save_screenshot(view, path, &err);
        std::printf("%s %-22s %s\n", ok ? "[ok]  " : "[MISS]", name.c_str(), what.c_str());
        std::printf("         page: state %s | you: \"%s\" | assistant: \"%s\"\n", state().c_str(), last("user").c_str(),
                    last("assistant").c_str());
        std::printf("         %s\n", shot ? path.c_str() : ("no screenshot: " + err).c_str());
    }

    // Hands over whatever the page posted, then ticks the module with the host clock advanced by
    // 16 ms. The host clock therefore moves 16 ms per frame while real frames are 16.667 ms apart.
    void frame() {
        browser_->deliver(mod_);
        mod_.tick(host_.clock_ms += 16);
    }
    // 60 Hz frames on the real clock; between frames the host hands the page's posts over as they come.
    bool frames_until(const std::function<bool()> &done, int timeout_s) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            // next moves forward by a fixed step and is never reset to now. When a frame runs
            // late, the following frames run back to back until the schedule is met again.
            if (now >= next) {
                frame();
                next += std::chrono::microseconds(16667);
                // done is tested right after each frame, so a condition that turns true during a
                // frame is seen at once. The timeout compares against the time read before that
                // frame.
                if (done()) return true;
                if (now > until) return false;
            } else if (browser_->wait_for_input(1)) {
                browser_->deliver(mod_);
            }
        }
    }

    // A failed evaluation yields a null value, which the helpers below read as false, as an empty
    // string or as zero.
    Json::Value js(const std::string &expr, int view = kView) {
        auto v = browser_->evaluate(view, expr);
        return v ? *v : Json::Value();
    }
    // !!(...) turns any truthy JavaScript value into a plain boolean before it is returned as
    // JSON.
    bool page(const std::string &expr, int view = kView) { return js("!!(" + expr + ")", view).asBool(); }
    // Empty when the #state element is missing, because the && then yields null.
    std::string state() { return js("document.getElementById('state') && document.getElementById('state').dataset.state").asString(); }
    std::string text(const std::string &sel) {
        // The selector is quoted through js_string, so any selector text is passed to
        // querySelector intact; the result is empty when nothing matches.
        const Json::Value v = js("(function(){var e=document.querySelector(" + js_string(sel) + ");return e?e.textContent:'';})()");
        return v.asString();
    }
    // who is spliced unquoted into the selector, so it has to be a plain class name; callers pass
    // user or assistant. The result is empty when no such item exists.
    std::string last(const std::string &who) {
        return js("(function(){var l=document.querySelectorAll('#conversation li." + who +
                  "');return l.length?l[l.length-1].textContent:'';})()")
            .asString();
    }
    // True only when at least one assistant item exists and the newest one carries data-done '1'.
    static std::string last_done_js() {
        return "(function(){var l=document.querySelectorAll('#conversation li.assistant');"
               "return l.length>0&&l[l.length-1].dataset.done==='1';})()";
    }
    // Types the question into #query and clicks #send, as a user would; the question is quoted
    // through js_string.
    void ask(const std::string &q) {
        js("document.getElementById('query').value = " + js_string(q) + "; document.getElementById('send').click()");
    }

    int fail_setup(const std::string &why) {
        std::printf("demo setup failed: %s\n", why.c_str());
        cleanup();
        return 1;
    }
    // Undoes setup with the module first and the scratch directory last. Each step checks whether
    // its object exists, so cleanup works after a failure at any point of setup.
    void cleanup() {
        if (initialised_) mod_.shutdown();
        initialised_ = false;
        host_.shutdown_views();
        helper_.stop();
        if (game_) vtd_destroy_window(game_);
        game_ = 0;
        if (model_) model_->stop();
        if (backend_) backend_->stop();
        if (page_server_) page_server_->stop();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing; the failure is ignored.
        fs::remove_all(base_, ec);
    }

    fs::path out_, base_;
    std::string module_path_;
    std::unique_ptr<web_backend> page_server_, backend_;
    std::unique_ptr<model_backend> model_;
    helper_process helper_;
    std::unique_ptr<vox_rtc_controller> rtc_;
    std::unique_ptr<vox_wakeup_controller> wake_;
    sim_host host_;
    // Set once the browser has started; host_ owns the object it points to.
    browser_views *browser_ = nullptr;
    module_driver mod_;
    vtd_hwnd game_ = 0;
    bool initialised_ = false;
    // reached_ counts stages whose condition held, total_ counts stages run; run compares the two
    // for the exit status.
    int reached_ = 0, total_ = 0;
};

}  // namespace

// An empty out_dir means demo-screenshots under the current directory.
int run_browser_demo(const std::string &out_dir, const std::string &module_path) {
    fs::path out = out_dir.empty() ? fs::current_path() / "demo-screenshots" : fs::path(out_dir);
    browser_demo demo(out, module_path);
    return demo.run();
}

}  // namespace nimbo::sim
