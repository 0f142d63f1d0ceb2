// Value rules of the configuration: loading and normalising the local file, coercing settings,
// the account id and request head, the cloud response shapes and value unwrapping, and the debug
// settings file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/reder_log_sink.h"
#include "build_config.h"
#include "config/config_helper.h"
#include "net/web_host.h"
#include "platform/ini.h"

namespace {

Json::Value J(const std::string &text) {
    Json::Value v;
    Json::Reader r;
    EXPECT_TRUE(r.parse(text, v)) << text;
    return v;
}

}  // namespace

// Each row pairs the raw file text with the whole object ParseLocalConfigText must return. Absent
// or wrongly typed keys take their defaults, unknown keys such as "foo" are dropped while "switch"
// is kept, and "vol" is clamped to 0..100. A JSON array or unparsable text gives the full default
// object, and comments in the file are accepted.
TEST(LocalConfigRules, LoadingNormalises) {
    struct row {
        const char *file;
        // The expected strings list keys in sorted order to match CompactJson's output, so a key
        // added to the defaults must go into every row at its sorted place.
        const char *expect;  // compact JSON of the whole result
    } rows[] = {
        {R"({"vol":150,"hotkey":"","foo":1})",
         R"({"hotkey":"ALT+SHIFT+X","mic_enabled":true,"version":1,"voice_first_use":true,"vol":100,"vol_enabled":true,"vox_wakeup_verified":false})"},
        {R"({"mic_enabled":"false","vol":-5,"version":"2"})",
         R"({"hotkey":"ALT+SHIFT+X","mic_enabled":true,"version":1,"voice_first_use":true,"vol":0,"vol_enabled":true,"vox_wakeup_verified":false})"},
        {R"({"mic_enabled":false,"vol":"80","hotkey":"CTRL+Q","switch":[{"id":1}],"version":3,
            "vox_wakeup_verified":true,"voice_first_use":false,"vol_enabled":false})",
         R"({"hotkey":"CTRL+Q","mic_enabled":false,"switch":[{"id":1}],"version":3,"voice_first_use":false,"vol":100,"vol_enabled":false,"vox_wakeup_verified":true})"},
        {R"({"vol":-99999999999,"version":50.0})",
         R"({"hotkey":"ALT+SHIFT+X","mic_enabled":true,"version":1,"voice_first_use":true,"vol":0,"vol_enabled":true,"vox_wakeup_verified":false})"},
        {R"({"vol":18446744073709551615,"version":7})",
         R"({"hotkey":"ALT+SHIFT+X","mic_enabled":true,"version":7,"voice_first_use":true,"vol":100,"vol_enabled":true,"vox_wakeup_verified":false})"},
        {R"({"vol\u0000x":5,"\u0000":1,"vol":7})",
         R"({"hotkey":"ALT+SHIFT+X","mic_enabled":true,"version":1,"voice_first_use":true,"vol":7,"vol_enabled":true,"vox_wakeup_verified":false})"},
        {"[1,2,3]",
         R"({"hotkey":"ALT+SHIFT+X","mic_enabled":true,"version":1,"voice_first_use":true,"vol":100,"vol_enabled":true,"vox_wakeup_verified":false})"},
        {"{not json",
         R"({"hotkey":"ALT+SHIFT+X","mic_enabled":true,"version":1,"voice_first_use":true,"vol":100,"vol_enabled":true,"vox_wakeup_verified":false})"},
        {"// a comment\n{\"vol\":42 /* inline */}",
         R"({"hotkey":"ALT+SHIFT+X","mic_enabled":true,"version":1,"voice_first_use":true,"vol":42,"vol_enabled":true,"vox_wakeup_verified":false})"},
    };
    // The whole object is compared, so an extra or missing key fails a row as well as a wrong
    // value. In row two, mic_enabled given as the string "false" still loads as true, vol -5
    // becomes 0 and the string version "2" falls back to 1.
    for (const auto &r : rows)
        EXPECT_EQ(config_helper::CompactJson(config_helper::ParseLocalConfigText(r.file)), r.expect) << r.file;
}

// CoerceSetting returns whether the value fits the type and rewrites it in place when it does. A
// boolean takes numbers (any non-zero is true) and the strings "true", "false", "0" and "1", but
// not "yes" or 1.0. A percent truncates 42.9 to 42, clamps 150 to 100 and -3 to 0, and turns true
// into 1, yet refuses the string "80".
TEST(LocalConfigRules, CoerceSettingByType) {
    using T = config_helper::setting_type;
    struct row {
        T type;
        const char *in;
        bool ok;
        // Only checked when `ok` is true; after a refused coercion the value's contents are not
        // examined.
        const char *out;  // compact JSON after a successful coercion
    } rows[] = {
        {T::boolean, "true", true, "true"},
        {T::boolean, "0", true, "false"},
        {T::boolean, "7", true, "true"},
        {T::boolean, "18446744073709551615", true, "true"},
        {T::boolean, "\"false\"", true, "false"},
        {T::boolean, "\"1\"", true, "true"},
        {T::boolean, "\"yes\"", false, ""},
        {T::boolean, "1.0", false, ""},
        {T::boolean, "null", false, ""},
        {T::percent, "55", true, "55"},
        {T::percent, "150", true, "100"},
        {T::percent, "-3", true, "0"},
        {T::percent, "42.9", true, "42"},
        {T::percent, "true", true, "1"},
        {T::percent, "\"80\"", false, ""},
        {T::percent, "{}", false, ""},
        {T::nonempty_string, "\"ALT+Q\"", true, "\"ALT+Q\""},
        {T::nonempty_string, "\"\"", false, ""},
        {T::nonempty_string, "5", false, ""},
    };
    for (const auto &r : rows) {
        // The row text is parsed as the single element of an array, so bare scalars such as true
        // or "80" go through the same J helper; element 0 is the value under test.
        Json::Value v = J(std::string("[") + r.in + "]")[0];
        EXPECT_EQ(config_helper::CoerceSetting(r.type, v), r.ok) << r.in;
        if (r.ok) {
            EXPECT_EQ(config_helper::CompactJson(v), r.out) << r.in;
        }
    }
}

// ExtractZepId takes the text after the first "zep_id=" up to ';'. AddRequestHead writes
// {"head":{"zep_id":...}} only for a non-empty id. The id is written as a number when it fits an
// unsigned 64-bit integer: 18446744073709551615 does, 18446744073709551616 does not and stays a
// string, like "ab12".
TEST(CloudRules, AccountIdAndRequestHead) {
    struct row {
        const char *ticket;
        const char *id;
        const char *head;  // compact JSON of the request object
    } rows[] = {
        {"Cookie:a=1;zep_id=12345;b=2", "12345", R"({"head":{"zep_id":12345}})"},
        {"Cookie:zep_id=ab12", "ab12", R"({"head":{"zep_id":"ab12"}})"},
        {"Cookie:zep_id=;x=1", "", "{}"},
        {"Cookie:a=1", "", "{}"},
        {"zep_id=18446744073709551615;", "18446744073709551615", R"({"head":{"zep_id":18446744073709551615}})"},
        {"zep_id=18446744073709551616;", "18446744073709551616", R"({"head":{"zep_id":"18446744073709551616"}})"},
        {"zep_id=1;zep_id=2", "1", R"({"head":{"zep_id":1}})"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(config_helper::ExtractZepId(r.ticket), r.id) << r.ticket;
        Json::Value req(Json::objectValue);
        // The request starts as an empty object, so the "{}" rows show that no "head" member is
        // added for an empty id.
        config_helper::AddRequestHead(req, config_helper::ExtractZepId(r.ticket));
        EXPECT_EQ(config_helper::CompactJson(req), r.head) << r.ticket;
    }
    // With a ticket, the ticket line comes first, then the JSON content type, then a Referer built
    // from the host with a trailing slash added.
    EXPECT_EQ(config_helper::BuildAuthHeaders("Cookie:zep_id=1", "https://h.test"),
              (std::vector<std::string>{"Cookie:zep_id=1", "Content-Type:application/json;charset=utf-8",
                                        "Referer:https://h.test/"}));
    // An empty ticket adds no line at all, leaving the two fixed headers in the same order.
    EXPECT_EQ(config_helper::BuildAuthHeaders("", "https://h.test"),
              (std::vector<std::string>{"Content-Type:application/json;charset=utf-8", "Referer:https://h.test/"}));
}

// Rows cover the accepted response shapes. Under dst_cfg_items, an app entry with another appid is
// skipped and one without appid is read, and items without a string key or not objects are
// skipped. When that list is empty, "cfgs" is read either as an object or as a key/value array. An
// empty "cfgs" falls through to "items", "settings" wins over "data", and any other shape yields
// nothing.
TEST(CloudRules, ResponseShapes) {
    struct row {
        const char *rsp;
        const char *expect;  // compact JSON of key -> raw value
    } rows[] = {
        {R"({"dst_cfg_items":[{"app_cfg_items":[{"appid":"other","cfg_items":[{"key":"vol","value":1}]},
             {"appid":"reder1500","cfg_items":[{"key":"vol","value":2},{"key":5,"value":1},{"value":3},"x"]},
             {"cfg_items":[{"key":"hotkey","value":"A"}]}]}]})",
         R"({"hotkey":"A","vol":2})"},
        {R"({"dst_cfg_items":[],"cfgs":{"vol":3}})", R"({"vol":3})"},
        {R"({"cfgs":[{"key":"vol","value":4},{"key":"vol","value":5}]})", R"({"vol":5})"},
        {R"({"cfgs":{},"items":[{"key":"mic_enabled","value":false}]})", R"({"mic_enabled":false})"},
        {R"({"settings":{"vol":6},"data":{"vol":7}})", R"({"vol":6})"},
        {R"({"data":{"vol":8}})", R"({"vol":8})"},
        {R"({"result":{"error_code":0}})", "{}"},
    };
    for (const auto &r : rows) {
        Json::Value got(Json::objectValue);
        // Assigning into an object compares the pairs in sorted key order, and a key returned
        // twice keeps its later value, as in the vol 4 then 5 row.
        for (const auto &[k, v] : config_helper::ParseCloudItems(J(r.rsp))) got[k] = v;
        EXPECT_EQ(config_helper::CompactJson(got), r.expect) << r.rsp;
    }
}

// UnwrapCloudValue parses a string that holds JSON, takes its "value" member and unwraps nested
// "user" wrappers, whether they are objects or JSON text. Plain text stays a string, "17" becomes
// the number 17 and arrays pass through. A null, the text "null", a null "value" or an object with
// neither member is refused.
TEST(CloudRules, UnwrapCloudValue) {
    struct row {
        const char *in;
        bool ok;
        const char *out;
    } rows[] = {
        {R"("{\"value\":80}")", true, "80"},
        {R"({"value":false})", true, "false"},
        {R"({"user":"{\"value\":\"ALT+Z\"}"})", true, "\"ALT+Z\""},
        {R"({"user":{"user":{"value":3}}})", true, "3"},
        {R"("plain text")", true, "\"plain text\""},
        {R"("17")", true, "17"},
        {"null", false, ""},
        {R"("null")", false, ""},
        {R"({"value":null})", false, ""},
        {R"({"other":1})", false, ""},
        {"[1]", true, "[1]"},
    };
    for (const auto &r : rows) {
        Json::Value out;
        EXPECT_EQ(config_helper::UnwrapCloudValue(J(std::string("[") + r.in + "]")[0], out), r.ok) << r.in;
        if (r.ok) {
            EXPECT_EQ(config_helper::CompactJson(out), r.out) << r.in;
        }
    }
}

// NIMBO_DRIVE_ROOT maps Windows drive paths under a temporary root: the drive letter becomes an
// upper-case directory and backslashes become slashes.
TEST(DebugSettings, PrivateProfileIntAndWebHost) {
    const std::string root = ::testing::TempDir() + "/nimbo_ini_root";
    const char *saved = std::getenv("NIMBO_DRIVE_ROOT");
    // The previous value is copied now, because the setenv call below may invalidate the pointer
    // getenv returned.
    const std::string saved_root = saved ? saved : "";
    setenv("NIMBO_DRIVE_ROOT", root.c_str(), 1);
    EXPECT_EQ(nimbo::platform::drive_path_to_local("C:\\vtdebug.txt"), root + "/C/vtdebug.txt");
    EXPECT_EQ(nimbo::platform::drive_path_to_local("d:\\a\\b.ini"), root + "/D/a/b.ini");
    std::filesystem::create_directories(root + "/C");
    {
        std::ofstream f(root + "/C/sample.ini");
        // CRLF line ends, a padded section name in other case and a padded lower-case key make the
        // rows below expect case-insensitive, trimmed lookups; [Other] holds the same key with a
        // different value.
        f << "; comment\r\n[Other]\r\nServerMode=9\r\n[ voicehelper ]\r\n  servermode = 2 \r\nWebMode=0x1f\r\n"
             "Neg=-1\r\nText=abc\r\nLead=12abc\r\nEmpty=\r\n";
    }
    // Parsed values: hex 0x1f gives 31, -1 wraps to 0xffffffff, "12abc" keeps its leading 12,
    // while non-numeric or empty text gives 0 rather than the default. Only a missing key, section
    // or file returns `def`.
    struct row {
        const char *section, *key;
        int def;
        uint32_t expect;
    } rows[] = {
        {"VoiceHelper", "ServerMode", 0, 2}, {"VoiceHelper", "WebMode", 0, 31},
        {"VoiceHelper", "Neg", 0, 0xffffffffu}, {"VoiceHelper", "Text", 7, 0},
        {"VoiceHelper", "Lead", 0, 12},      {"VoiceHelper", "Empty", 7, 0},
        {"VoiceHelper", "Missing", 5, 5},    {"Nowhere", "ServerMode", 4, 4},
        {"Other", "ServerMode", 0, 9},
    };
    for (const auto &r : rows)
        EXPECT_EQ(nimbo::platform::private_profile_int(r.section, r.key, r.def, "C:\\sample.ini"), r.expect) << r.key;
    EXPECT_EQ(nimbo::platform::private_profile_int("VoiceHelper", "ServerMode", 3, "C:\\absent.ini"), 3u);

    // ServerMode 1 selects the QA host and 2 the test host, both allowing certificate errors; 3 or
    // an empty file gives the production host without that allowance.
    struct mode_row {
        const char *content;
        const char *host;
        bool lax;
    } modes[] = {
        {"[VoiceHelper]\nServerMode=1\n", NIMBO_WEB_HOST_QA, true},
        {"[VoiceHelper]\nServerMode=2\n", NIMBO_WEB_HOST_TEST, true},
        {"[VoiceHelper]\nServerMode=3\n", NIMBO_WEB_HOST, false},
        {"", NIMBO_WEB_HOST, false},
    };
    for (const auto &m : modes) {
        {
            std::ofstream f(root + "/C/vtdebug.txt");
            f << m.content;
        }
        // The file is rewritten before each reload because the settings are read only when
        // LoadDebugSettings runs.
        nimbo::net::LoadDebugSettings();  // read once per start, not per request
        EXPECT_EQ(nimbo::net::GetWebHost(), std::string("https://") + m.host) << m.content;
        EXPECT_EQ(nimbo::net::BackendMayIgnoreCertErrors(), m.lax) << m.content;
    }
    // The environment is put back so later tests resolve drive paths as before this one.
    if (saved) setenv("NIMBO_DRIVE_ROOT", saved_root.c_str(), 1);
    else unsetenv("NIMBO_DRIVE_ROOT");
}

namespace {
// Lines delivered by the log sink, guarded by the mutex so delivery and the search in rules_logged
// do not overlap.
std::mutex g_rules_log_mu;
std::vector<std::string> g_rules_log;
// The context pointer and the numeric argument are ignored; only the message body is kept.
void capture_rules_log(void *, uint32_t, const char *body) {
    std::lock_guard<std::mutex> lk(g_rules_log_mu);
    g_rules_log.emplace_back(body);
}
bool rules_logged(const std::string &text) {
    // Flushing first delivers any queued lines, so a message logged just before the call is found.
    reder_log_sink::instance().flush();
    std::lock_guard<std::mutex> lk(g_rules_log_mu);
    for (const auto &l : g_rules_log)
        if (l.find(text) != std::string::npos) return true;
    return false;
}
}  // namespace

// The debug settings are read when the module starts, not by every request: a change shows after
// the next load only, and a file over the cap is not read at all.
TEST(DebugSettings, ReadOncePerLoadAndAFileOverTheCapIsIgnored) {
    // The process id in the directory name keeps concurrent runs of this test apart.
    const std::string root = ::testing::TempDir() + "/nimbo_ini_once_" + std::to_string(::getpid());
    setenv("NIMBO_DRIVE_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/C");
    // The sink is hooked before any load so the over-cap message is captured.
    reder_log_sink::instance().set_host_sink(&capture_rules_log, nullptr);
    const std::string file = root + "/C/vtdebug.txt";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is loaded.
    std::ofstream(file) << "[VoiceHelper]\nServerMode=1\nWebMode=3\nConsoleLog=1\n";
    nimbo::net::LoadDebugSettings();
    EXPECT_EQ(nimbo::net::GetWebHost(), std::string("https://") + NIMBO_WEB_HOST_QA);
    EXPECT_TRUE(reder_log_sink::console_enabled()) << "ConsoleLog=1 shows the console lines";
    // The file changes without a reload: the host and web mode below must still show the earlier
    // load.
    std::ofstream(file) << "[VoiceHelper]\nServerMode=2\nWebMode=4\n";
    EXPECT_EQ(nimbo::net::GetWebHost(), std::string("https://") + NIMBO_WEB_HOST_QA);  // not read again
    EXPECT_EQ(nimbo::net::DebugWebMode(), 3u);
    nimbo::net::LoadDebugSettings();
    EXPECT_EQ(nimbo::net::GetWebHost(), std::string("https://") + NIMBO_WEB_HOST_TEST);
    EXPECT_EQ(nimbo::net::DebugWebMode(), 4u);
    // The second file has no ConsoleLog line, so each load resets console output rather than
    // keeping the earlier setting.
    EXPECT_FALSE(reder_log_sink::console_enabled()) << "without ConsoleLog they are silent again";

    // Over the cap: the modes fall back to production however the file begins.
    {
        std::ofstream f(file);
        // The valid header is followed by a comment line whose length alone reaches
        // kDebugSettingsMaxBytes, so the whole file is over the cap and its ServerMode=1 is not
        // applied.
        f << "[VoiceHelper]\nServerMode=1\nWebMode=5\n;";
        f << std::string(nimbo::net::kDebugSettingsMaxBytes, 'x') << "\n";
    }
    nimbo::net::LoadDebugSettings();
    EXPECT_EQ(nimbo::net::DebugServerMode(), 0u);
    EXPECT_EQ(nimbo::net::DebugWebMode(), 0u);
    EXPECT_FALSE(nimbo::net::BackendMayIgnoreCertErrors());
    // The expected text spells the cap as 65536; this string must follow any change to
    // kDebugSettingsMaxBytes.
    EXPECT_TRUE(rules_logged("debug settings file over 65536 bytes, ignored"));
    // The sink is unhooked before cleanup so later tests' log lines no longer reach g_rules_log.
    reder_log_sink::instance().clear_host_sink();
    std::filesystem::remove_all(root);
}
