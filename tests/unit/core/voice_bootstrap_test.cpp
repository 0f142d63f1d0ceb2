// The voice bootstrap of the orchestrator: the login ticket, the gray check, the RTC information
// request with its retries and its wait for the game id, and the start of the voice feature with
// its two bootstrap workers, here without any voice library (bootstrap_fixture.h).
#include <gtest/gtest.h>
#include <json/json.h>

#include <ostream>
#include <string>
#include <vector>

#include "bootstrap_fixture.h"
#include "net/web_host.h"
#include "voice/voice_service_proxy.h"

using nimbo::sim::backend_fault;
using std::string;
using std::vector;

namespace {

using namespace bootstrap_test;

// Path of the gray check on the backend; requests_to, requests and set_fault all take it to pick
// out that endpoint's requests or scripted answers.
constexpr const char *kIsGray = nimbo::sim::kIsGrayPath;
constexpr const char *kRtcInfo = nimbo::sim::kRtcInfoPath;

// Adds nothing to bootstrap_fixture; it gives the plain tests and the three parameterised suites
// below one base and one suite name.
class VoiceBootstrap : public bootstrap_fixture {};

// ---- the login ticket ----------------------------------------------------------------------------------

TEST_F(VoiceBootstrap, TheCookiePrefixIsDroppedOnceAndOnlyTheFirstTicketStartsTheGrayCheck) {
    ASSERT_TRUE(start());
    // Dropping the seven-character "Cookie:" prefix from "Cookie:abc" leaves the token "abc",
    // which is also the cookie header of the one gray request.
    guide().OnRecvLoginTicket("Cookie:abc");
    EXPECT_EQ(guide().login_token(), "abc");
    // Waits until the gray request has reached the backend, so at(0) below reads a recorded
    // request instead of running past an empty list.
    ASSERT_TRUE(backend_->wait_for_requests(kIsGray, 1, 10000));
    EXPECT_EQ(backend_->requests_to(kIsGray).at(0).headers.at("cookie"), "abc");

    // Later tickets only replace the token.
    const struct {
        const char *ticket, *token;
    } later[] = {
        {"Cookie", "Cookie"},               // shorter than the prefix
        {"Cookie:Cookie:z", "Cookie:z"},    // the prefix is dropped once
        {"vt=1;Cookie:abc", "vt=1;Cookie:abc"},  // not at the start
        {"Cookie:", ""},
        {"Cookie:second", "second"},
    };
    // Every ticket here comes after the first, so none may start another gray check; the count of
    // 1 after finish() shows they only replaced the token.
    for (const auto &c : later) {
        guide().OnRecvLoginTicket(c.ticket);
        EXPECT_EQ(guide().login_token(), c.token) << c.ticket;
    }
    // Both checks must be finished before finish(), or the request and report counts below could
    // still grow.
    ASSERT_TRUE(tick_until([] { return guide().gray_done() && guide().rtc_done(); }));
    finish();
    EXPECT_EQ(requests(kIsGray), 1u);
    EXPECT_EQ(gray_reports().size(), 1u);
    // The voice service got every token, in order (its engine is not there: it keeps them).
    const auto cached = lines("[voice_service_proxy] UpdateAuthToken cached, engine not ready yet, token length=");
    // The proxy logs only each token's length: "abc" 3, "Cookie" 6, "Cookie:z" 8,
    // "vt=1;Cookie:abc" 15, "" 0, "second" 6. The order of these lengths is how the order of the
    // tokens is checked.
    vector<string> lengths;
    // Keeps what follows the last '=', the logged length.
    for (const auto &l : cached) lengths.push_back(l.substr(l.rfind('=') + 1));
    EXPECT_EQ(lengths, (vector<string>{"3", "6", "8", "15", "0", "6"}));
}

TEST_F(VoiceBootstrap, ALaterTicketsTokenGoesWithTheRequestsMadeAfterIt) {
    // Game id 0 holds the RTC request back, so it can only go out after the second ticket has
    // replaced the token.
    ASSERT_TRUE(start({"--game-id", "0"}));
    guide().OnRecvLoginTicket("Cookie:first");
    ASSERT_TRUE(tick_until([] { return guide().gray_done(); }));
    guide().OnRecvLoginTicket("Cookie:second");
    EXPECT_EQ(guide().login_token(), "second");

    // The game id only reaches the guide through OnSettingChanged. That event releases the RTC
    // request that was held back.
    ASSERT_EQ(helper_.command("set game-id 1001"), "ok");
    guide().OnSettingChanged();
    ASSERT_TRUE(tick_until([] { return guide().rtc_done(); }));
    finish();
    ASSERT_EQ(requests(kIsGray), 1u);
    // The gray request carries the first token and the RTC request the second: each request takes
    // the token current when it is made, not the one from the ticket that started the bootstrap.
    EXPECT_EQ(backend_->requests_to(kIsGray).at(0).headers.at("cookie"), "first");
    ASSERT_EQ(requests(kRtcInfo), 1u);
    EXPECT_EQ(backend_->requests_to(kRtcInfo).at(0).headers.at("cookie"), "second");
}

// ---- the two requests as sent ------------------------------------------------------------------------------

TEST_F(VoiceBootstrap, BothRequestsCarryTheExactBodiesAndHeaders) {
    // The game id and account type come from the helper's arguments. Account type 2 appears in the
    // body as "pingo", and the game id is written out in full.
    ASSERT_TRUE(start({"--game-id", "4294967297", "--account-type", "2"}));
    guide().OnRecvLoginTicket("Cookie:vt_ticket=7;zep_id=55");
    ASSERT_TRUE(tick_until([] { return guide().gray_done() && guide().rtc_done(); }));
    finish();
    const string web_host = nimbo::net::GetWebHost();
    // The referer header below is this host with a trailing slash.
    ASSERT_EQ(web_host, "https://" + string(NIMBO_WEB_HOST_TEST));

    ASSERT_EQ(requests(kIsGray), 1u);
    const auto gray = backend_->requests_to(kIsGray).at(0);
    EXPECT_EQ(gray.method, "POST");
    // The body keys come in alphabetical order, with from_src both at the top level and under
    // head.
    EXPECT_EQ(gray.body,
              R"({"account_type":"pingo","from_src":"vantor_client","game_id":4294967297,"head":{"from_src":"vantor_client"}})");
    ASSERT_EQ(requests(kRtcInfo), 1u);
    const auto rtc = backend_->requests_to(kRtcInfo).at(0);
    EXPECT_EQ(rtc.method, "POST");
    // Same as the gray body without account_type.
    EXPECT_EQ(rtc.body, R"({"from_src":"vantor_client","game_id":4294967297,"head":{"from_src":"vantor_client"}})");
    // Both requests send the same three headers; the cookie is the ticket with its prefix dropped.
    for (const auto &r : {gray, rtc}) {
        EXPECT_EQ(r.headers.at("content-type"), "application/json") << r.path;
        EXPECT_EQ(r.headers.at("cookie"), "vt_ticket=7;zep_id=55") << r.path;
        EXPECT_EQ(r.headers.at("referer"), web_host + "/") << r.path;
    }

    // The header lines in their order, with and without a token; the account type's two names.
    EXPECT_EQ(VoiceHelperGuide::BuildBackendHeaders("abc", web_host),
              (vector<string>{"Content-Type:application/json", "Cookie:abc", "Referer:" + web_host + "/"}));
    // An empty token drops the Cookie line rather than sending an empty cookie; the other two
    // lines keep their order.
    EXPECT_EQ(VoiceHelperGuide::BuildBackendHeaders("", web_host),
              (vector<string>{"Content-Type:application/json", "Referer:" + web_host + "/"}));
    // Account type 1 gives "chatly", and the largest uint64 value is written in full. Account type
    // 0 gives "pingo", as 2 did above.
    EXPECT_EQ(VoiceHelperGuide::BuildIsGrayBody(18446744073709551615ull, 1),
              R"({"account_type":"chatly","from_src":"vantor_client","game_id":18446744073709551615,"head":{"from_src":"vantor_client"}})");
    EXPECT_EQ(VoiceHelperGuide::BuildIsGrayBody(0, 0),
              R"({"account_type":"pingo","from_src":"vantor_client","game_id":0,"head":{"from_src":"vantor_client"}})");
}

// ---- gray check outcomes -----------------------------------------------------------------------------------

struct gray_row {
    // Printed by PrintTo and used as the test's name suffix.
    const char *name;
    backend_fault fault;  // none: the backend's own answer
    // The gray answer the backend gives when no fault replaces it.
    bool backend_gray;
    bool stop_client;     // the request cannot start
    // outcome and error are the first and third numbers of the single gray report. In the rows, 0
    // is gray, 1 not gray, 2 failed or not started, 3 unparsable, and 4 a business error.
    int outcome, error;
    const char *line;     // the line that tells the outcome
    // Whether the outcome line is logged at error level.
    bool error_line;
    // The is_gray() expected afterwards: true only for the "gray" row, even though most rows have
    // the backend answer gray.
    bool is_gray;
};

// Only a request that succeeds, parses and has no business error can give gray. An answer without
// is_gray counts as not gray, and a request that never starts reports error -1.
const gray_row kGrayRows[] = {
    {"gray", {}, true, false, 0, 0, "[ingame] OnIsGrayRes, is_gray: true", false, true},
    {"not_gray", {}, false, false, 1, 0, "[ingame] OnIsGrayRes, is_gray: false", false, false},
    {"is_gray_absent", {backend_fault::body, 0, R"({"result":{"error_code":0}})"}, true, false, 1, 0,
     "[ingame] OnIsGrayRes, is_gray: false", false, false},
    {"http_500", {backend_fault::http_error, 500}, true, false, 2, 500,
     R"([ingame] OnIsGrayRes, request failed, status: 0, http_code: 500, res: {"error":"scripted"})", true, false},
    {"not_json", {backend_fault::not_json}, true, false, 3, 0, "[ingame] OnIsGrayRes, parse json failed", true, false},
    {"business_error",
     {backend_fault::body, 0, R"({"is_gray":true,"result":{"error_code":7,"error_message":"not allowed"}})"}, true,
     false, 4, 7, "[ingame] OnIsGrayRes, business error, error_code: 7, error_message: not allowed", true, false},
    {"cannot_start", {}, true, true, 2, -1, "[ingame] RequestIsGray, http client/task is null, treat as non-gray", true,
     false},
};

// Lets gtest print a row by its name instead of its raw bytes.
void PrintTo(const gray_row &row, std::ostream *os) { *os << row.name; }

class VoiceBootstrapGray : public VoiceBootstrap, public ::testing::WithParamInterface<gray_row> {};

TEST_P(VoiceBootstrapGray, OutcomeIsReportedOnceWithItsElapsedTimeAndNeverRetried) {
    const gray_row &row = GetParam();
    // Only a row with a fault replaces the backend's answer. The others get the plain answer set
    // on the next line.
    if (row.fault.what != backend_fault::none) backend_->set_fault(kIsGray, row.fault);
    backend_->set_gray(row.backend_gray);
    ASSERT_TRUE(start());
    // Stopping the shared http client after start() makes the gray request unable to start, so
    // nothing reaches the backend.
    if (row.stop_client) ulmo_zep::http_util::http_client::instance().stop();

    guide().OnRecvLoginTicket("Cookie:vt_ticket=1");
    // The answer is handled on a later tick: whatever the clock advanced by meanwhile is the
    // elapsed time reported.
    clock_ += 1234;
    ASSERT_TRUE(tick_until([] { return guide().gray_done(); }));
    EXPECT_EQ(guide().is_gray(), row.is_gray);
    finish();

    // A failure to start is reported within OnRecvLoginTicket, before the clock is advanced, so
    // its elapsed time is 0. Answered requests are handled on a later tick and report 1234.
    const int elapsed = row.stop_client ? 0 : 1234;
    // Exactly one report row: a retry would add a second row as well as a second request.
    EXPECT_EQ(gray_reports(), (vector<vector<int>>{{row.outcome, elapsed, row.error}}));
    const auto found = lines(row.line);
    ASSERT_EQ(found.size(), 1u) << row.line;
    EXPECT_EQ(is_error(found[0]), row.error_line) << found[0];
    EXPECT_EQ(requests(kIsGray), row.stop_client ? 0u : 1u);
}

// The row name becomes the test's suffix, e.g. .../http_500.
INSTANTIATE_TEST_SUITE_P(VoiceBootstrap, VoiceBootstrapGray, ::testing::ValuesIn(kGrayRows),
                         [](const auto &info) { return string(info.param.name); });

// ---- RTC information ------------------------------------------------------------------------------------

TEST_F(VoiceBootstrap, RtcInformationOfTheGameIsStoredAndItsIdGoesToTheVoiceService) {
    Json::Value info;
    // The lengths 12, 5 and 12 of these values are what the success line at 192 logs; the values
    // themselves are never logged.
    info["rtc_app_id"] = "rtc-4242-app";
    info["tts_app_id"] = "tts-9";
    info["tts_app_key"] = "key-abcdefgh";
    backend_->set_rtc_info_for(1001, info);  // other games get the stand-in's default ids
    ASSERT_TRUE(start({"--game-id", "1001"}));
    guide().OnRecvLoginTicket("Cookie:vt_ticket=1");
    ASSERT_TRUE(tick_until([] { return guide().rtc_done(); }));
    EXPECT_TRUE(guide().rtc_info_valid());
    // The voice feature starts on a later tick than rtc_done, so it is waited for on its own
    // before the service is read.
    ASSERT_TRUE(tick_until([] { return guide().voice_started(); }));
    ASSERT_NE(guide().voice_service(), nullptr);
    EXPECT_EQ(guide().voice_service()->rtc_app_id(), "rtc-4242-app");
    finish();

    EXPECT_EQ(requests(kRtcInfo), 1u);
    EXPECT_EQ(logged("[ingame] OnRtcInfoRes, success, rtc_app_id_len=12, tts_app_id_len=5, tts_app_key_len=12"), 1u);
    // A first answer that succeeds means one request and no retry line.
    EXPECT_EQ(logged("[ingame] OnRtcInfoRes, retry"), 0u);
    EXPECT_EQ(logged("[ingame] StartVoiceFeature, gray user, start voice feature, rtc_info_valid=true"), 1u);
    EXPECT_EQ(logged("[ingame] StartVoiceFeature, apply backend rtc_app_id"), 1u);
    EXPECT_EQ(logged("use fallback rtc_app_id"), 0u);
}

struct rtc_failure_row {
    const char *name;
    backend_fault fault;
    const char *line;  // logged for each of the four answers
};

// Transport errors, bad outer JSON, business errors, an empty or absent rtc_info, bad inner JSON
// and any of the three ids missing or empty all end the same way. rtc_info is a string holding
// JSON; "[1,2]" parses but fails like "{oops".
const rtc_failure_row kRtcFailureRows[] = {
    {"http_500", {backend_fault::http_error, 500}, "[ingame] OnRtcInfoRes, request failed, status: 0, http_code: 500"},
    {"not_json", {backend_fault::not_json}, "[ingame] OnRtcInfoRes, parse outer json failed"},
    {"business_error", {backend_fault::business_error, 9},
     "[ingame] OnRtcInfoRes, business error, error_code: 9, error_message: scripted"},
    {"empty", {backend_fault::body, 0, R"({"rtc_info":""})"}, "[ingame] OnRtcInfoRes, rtc_info field is empty"},
    {"absent", {backend_fault::body, 0, R"({"result":{"error_code":0}})"},
     "[ingame] OnRtcInfoRes, rtc_info field is empty"},
    {"malformed_inner", {backend_fault::body, 0, R"({"rtc_info":"{oops"})"},
     "[ingame] OnRtcInfoRes, parse inner rtc_info json failed: {oops"},
    {"inner_not_object", {backend_fault::body, 0, R"({"rtc_info":"[1,2]"})"},
     "[ingame] OnRtcInfoRes, parse inner rtc_info json failed: [1,2]"},
    {"no_rtc_app_id", {backend_fault::body, 0, R"({"rtc_info":"{\"tts_app_id\":\"t1\",\"tts_app_key\":\"k1\"}"})"},
     "[ingame] OnRtcInfoRes, missing fields, rtc_app_id_empty=true, tts_app_id_empty=false, tts_app_key_empty=false"},
    {"empty_tts_app_id",
     {backend_fault::body, 0, R"({"rtc_info":"{\"rtc_app_id\":\"r1\",\"tts_app_id\":\"\",\"tts_app_key\":\"k1\"}"})"},
     "[ingame] OnRtcInfoRes, missing fields, rtc_app_id_empty=false, tts_app_id_empty=true, tts_app_key_empty=false"},
    {"no_tts_app_key", {backend_fault::body, 0, R"({"rtc_info":"{\"rtc_app_id\":\"r1\",\"tts_app_id\":\"t1\"}"})"},
     "[ingame] OnRtcInfoRes, missing fields, rtc_app_id_empty=false, tts_app_id_empty=false, tts_app_key_empty=true"},
};

void PrintTo(const rtc_failure_row &row, std::ostream *os) { *os << row.name; }

class VoiceBootstrapRtcFailure : public VoiceBootstrap, public ::testing::WithParamInterface<rtc_failure_row> {};

TEST_P(VoiceBootstrapRtcFailure, IsRetriedThreeTimesThenTheHardcodedConfigIsUsed) {
    const rtc_failure_row &row = GetParam();
    // The fault stays in place for every request, so each retry fails as the first did.
    backend_->set_fault(kRtcInfo, row.fault);
    ASSERT_TRUE(start());
    guide().OnRecvLoginTicket("Cookie:vt_ticket=1");
    ASSERT_TRUE(tick_until([] { return guide().rtc_done(); }));
    EXPECT_FALSE(guide().rtc_info_valid());
    // The gray user's voice feature starts all the same, without backend ids.
    ASSERT_TRUE(tick_until([] { return guide().voice_started(); }));
    ASSERT_NE(guide().voice_service(), nullptr);
    // Without backend ids the service's rtc_app_id stays empty; the start logs the hardcoded
    // fallback instead.
    EXPECT_EQ(guide().voice_service()->rtc_app_id(), "");
    finish();

    // One request and three retries make four requests, each logging the row's failure line.
    EXPECT_EQ(requests(kRtcInfo), 4u);
    EXPECT_EQ(logged(row.line), 4u) << row.line;
    const long r1 = position("[ingame] OnRtcInfoRes, retry 1/3");
    const long r2 = position("[ingame] OnRtcInfoRes, retry 2/3");
    const long r3 = position("[ingame] OnRtcInfoRes, retry 3/3");
    const long gave_up = position("[ingame] OnRtcInfoRes, all retries failed, fallback to hardcoded config");
    // r1 >= 0 makes sure the first retry was logged at all. The rest must follow in order, with
    // giving up last.
    EXPECT_TRUE(r1 >= 0 && r1 < r2 && r2 < r3 && r3 < gave_up) << r1 << " " << r2 << " " << r3 << " " << gave_up;
    EXPECT_EQ(logged("[ingame] OnRtcInfoRes, retry "), 3u);
    // Retries are warnings; only giving up, checked next, is an error.
    for (const auto &l : lines("[ingame] OnRtcInfoRes, retry ")) EXPECT_TRUE(is_warn(l)) << l;
    const auto fallback = lines("[ingame] OnRtcInfoRes, all retries failed, fallback to hardcoded config");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_TRUE(is_error(fallback[0]));
    EXPECT_EQ(logged("[ingame] StartVoiceFeature, gray user, start voice feature, rtc_info_valid=false"), 1u);
    EXPECT_EQ(logged("[ingame] StartVoiceFeature, use fallback rtc_app_id (hardcoded)"), 1u);
    EXPECT_EQ(logged("apply backend rtc_app_id"), 0u);
}

INSTANTIATE_TEST_SUITE_P(VoiceBootstrap, VoiceBootstrapRtcFailure, ::testing::ValuesIn(kRtcFailureRows),
                         [](const auto &info) { return string(info.param.name); });

TEST_F(VoiceBootstrap, WithoutAGameIdTheRtcRequestWaitsFifteenSecondsThenFallsBack) {
    ASSERT_TRUE(start({"--game-id", "0"}));
    guide().OnRecvLoginTicket("Cookie:vt_ticket=1");
    ASSERT_TRUE(tick_until([] { return guide().gray_done(); }));

    // The wait is counted from kClockStart and the bound is inclusive. At 14999, three ticks leave
    // it pending; at 15000, one tick ends it.
    clock_ = kClockStart + 14999;
    ticks(3);
    EXPECT_FALSE(guide().rtc_done());
    EXPECT_EQ(logged("wait game_id for RtcInfo timeout"), 0u);

    clock_ = kClockStart + 15000;
    ticks(1);
    EXPECT_TRUE(guide().rtc_done());
    EXPECT_FALSE(guide().rtc_info_valid());
    // Extra ticks let the voice feature start with the fallback id before finish().
    ticks(3);
    finish();

    // No RTC request is ever sent, and the deferral is logged once rather than on every tick.
    EXPECT_EQ(requests(kRtcInfo), 0u);
    EXPECT_EQ(logged("[ingame] TryRequestRtcInfoIfReady, game_id not ready yet, defer request"), 1u);
    const auto timeout =
        lines("[ingame] Process, wait game_id for RtcInfo timeout (15000ms), fallback to hardcoded");
    ASSERT_EQ(timeout.size(), 1u);
    EXPECT_TRUE(is_error(timeout[0]));
    EXPECT_EQ(logged("[ingame] StartVoiceFeature, use fallback rtc_app_id (hardcoded)"), 1u);
}

// A ticket that is only the cookie prefix leaves an empty token; the wait for the game id still
// ends after 15 s instead of holding the bootstrap for good.
TEST_F(VoiceBootstrap, AnEmptyTokenStillEndsTheWaitForTheGameId) {
    ASSERT_TRUE(start({"--game-id", "0"}));
    // A ticket that is only the prefix still starts the gray check, which the next line waits for.
    guide().OnRecvLoginTicket("Cookie:");
    ASSERT_TRUE(tick_until([] { return guide().gray_done(); }));
    EXPECT_EQ(guide().login_token(), "");
    clock_ = kClockStart + 14999;
    ticks(2);
    EXPECT_FALSE(guide().rtc_done());
    clock_ = kClockStart + 15000;
    ticks(1);
    EXPECT_TRUE(guide().rtc_done());
    EXPECT_FALSE(guide().rtc_info_valid());
    finish();
    EXPECT_EQ(requests(kRtcInfo), 0u);
    EXPECT_EQ(lines("[ingame] Process, wait game_id for RtcInfo timeout (15000ms), fallback to hardcoded").size(), 1u);
}

TEST_F(VoiceBootstrap, AGameIdArrivingAfterTenSecondsSendsTheRtcRequestThen) {
    ASSERT_TRUE(start({"--game-id", "0"}));
    guide().OnRecvLoginTicket("Cookie:vt_ticket=1");
    ASSERT_TRUE(tick_until([] { return guide().gray_done(); }));
    // At 10000, still under the 15000 limit, the request is neither sent nor timed out.
    clock_ = kClockStart + 10000;
    ticks(3);
    EXPECT_TRUE(settle_main_thread());
    EXPECT_EQ(requests(kRtcInfo), 0u);
    EXPECT_FALSE(guide().rtc_done());

    ASSERT_EQ(helper_.command("set game-id 1001"), "ok");
    guide().OnSettingChanged();
    // OnSettingChanged copies the new game id into the shared information at once, before any
    // tick.
    EXPECT_EQ(guide().shared_info_copy().game_id, 1001u);
    ASSERT_TRUE(tick_until([] { return guide().rtc_done(); }));
    EXPECT_TRUE(guide().rtc_info_valid());
    // Moving past 15000 after the answer shows the timeout no longer fires once the request was
    // made.
    clock_ = kClockStart + 30000;
    ticks(3);
    finish();

    ASSERT_EQ(requests(kRtcInfo), 1u);
    EXPECT_EQ(backend_->requests_to(kRtcInfo).at(0).body,
              R"({"from_src":"vantor_client","game_id":1001,"head":{"from_src":"vantor_client"}})");
    EXPECT_EQ(logged("wait game_id for RtcInfo timeout"), 0u);
    EXPECT_EQ(logged("[ingame] OnRtcInfoRes, success"), 1u);
}

// ---- completion -----------------------------------------------------------------------------------------

struct disabled_row {
    const char *name;
    vector<string> helper_args;
    bool backend_gray;
    uint64_t advance_ms;  // clock advance after the ticket (the RTC wait for a game id ends)
    const char *line;
};

// In the second row, ai_helper_new is 0 and the backend says gray. Its game id of 0 makes the RTC
// wait run until its timeout.
const disabled_row kDisabledRows[] = {
    {"not_gray", {}, false, 0, "[ingame] OnGrayCheckComplete, not gray user, voice feature disabled"},
    // The switch off with a known game id ends Init; without one the RTC wait times out first.
    {"switch_off", {"--game-id", "0", "--switches", "0", "1", "0"}, true, 15000,
     "[ingame] OnGrayCheckComplete, ai_helper_new switch is off, voice feature disabled"},
};

void PrintTo(const disabled_row &row, std::ostream *os) { *os << row.name; }

class VoiceBootstrapDisabled : public VoiceBootstrap, public ::testing::WithParamInterface<disabled_row> {};

TEST_P(VoiceBootstrapDisabled, TheVoiceFeatureStaysOff) {
    const disabled_row &row = GetParam();
    backend_->set_gray(row.backend_gray);
    ASSERT_TRUE(start(row.helper_args));
    guide().OnRecvLoginTicket("Cookie:vt_ticket=1");
    ASSERT_TRUE(tick_until([] { return guide().gray_done(); }));
    // 0 for not_gray. For switch_off, 15000 ends the RTC wait on the next tick.
    clock_ += row.advance_ms;
    ASSERT_TRUE(tick_until([] { return guide().rtc_done(); }));
    EXPECT_EQ(guide().is_gray(), row.backend_gray);
    // Further ticks give a feature that wrongly starts late the chance to show it.
    ticks(5);
    EXPECT_FALSE(guide().voice_started());
    finish();

    const auto found = lines(row.line);
    ASSERT_EQ(found.size(), 1u) << row.line;
    // The disabled line is a warning, and only one such line is logged whatever the cause.
    EXPECT_TRUE(is_warn(found[0])) << found[0];
    EXPECT_EQ(logged("voice feature disabled"), 1u);
    // Neither the start nor either worker nor a completion happens when the feature is off.
    EXPECT_EQ(logged("[ingame] StartVoiceFeature"), 0u);
    EXPECT_EQ(logged("async init thread started"), 0u);
    EXPECT_EQ(logged("[ingame] OnVoiceInitComplete"), 0u);
}

INSTANTIATE_TEST_SUITE_P(VoiceBootstrap, VoiceBootstrapDisabled, ::testing::ValuesIn(kDisabledRows),
                         [](const auto &info) { return string(info.param.name); });

TEST_F(VoiceBootstrap, AGrayUserWithTheSwitchOnStartsTheVoiceFeatureAndBothCompletionsRunOnceInOrder) {
    ASSERT_TRUE(start());
    guide().OnRecvLoginTicket("Cookie:vt_ticket=1");
    ASSERT_TRUE(tick_until([] { return guide().voice_started(); }));
    EXPECT_TRUE(guide().is_gray());
    // Both workers have ended (no engine library, no wake-word library here) ...
    EXPECT_TRUE(host_.wait_for_log_containing("[ingame] Voice async init thread done", 10000));
    EXPECT_TRUE(host_.wait_for_log_containing("[ingame] Wakeup async init, Could not load vox_wakeup.dll", 10000));
    // ... and their completions run on the ticks after.
    ASSERT_TRUE(tick_until([this] { return logged("[ingame] NotifyVoiceComponentReady") > 0; }));
    // After the completions the service reports its engine ready, although the voice init logged
    // success false.
    EXPECT_TRUE(guide().voice_service()->engine_ready());
    ticks(5);
    EXPECT_TRUE(guide().voice_started());
    finish();

    // Each line appears once and in this order. The panel is notified only after both completions.
    expect_logged_once_in_order({
        "[ingame] StartVoiceFeature, gray user, start voice feature, rtc_info_valid=true",
        "[ingame] OnVoiceInitComplete, success: false",
        "[ingame] OnWakeupInitComplete, success: false",
        "[ingame] OnWakeupInitComplete, vox_wakeup load failed",
        "[ingame] NotifyVoiceComponentReady, notify panel",
    });
    // A gray user with the default switches logs ai_helper_new 1 when the gray check completes.
    EXPECT_EQ(logged("[ingame] OnGrayCheckComplete, is_gray: true, ai_helper_new: 1"), 1u);
    EXPECT_EQ(logged("voice feature disabled"), 0u);
}

}  // namespace
