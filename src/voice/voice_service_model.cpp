// voice_service_proxy: questions to the model and its answers — the request, the live transcript
// of voice input (ASR typewriter), the answer packets paced to the page with stale ones dropped,
// the reports channel, the model's screenshot actions, the agent round handed to the helper, and
// the model error path.
//
// Threads: everything here runs on the main thread (the engine's callbacks queue their texts and
// `update` replays them), except SendQueryToLLM for image frames, which the screenshot worker
// calls with the request context its task took on the main thread.
#include <algorithm>
#include <cinttypes>
#include <exception>

#include "base/json_text.h"
#include "base/log.h"
#include "bridge/page_messages.h"
#include "bridge/page_services.h"
#include "config/config_helper.h"
#include "link/czep_proxy_wrapper.h"
#include "net/qos_command.h"
#include "net/qos_common.h"
#include "voice/model_text.h"
#include "voice/voice_service_proxy.h"

namespace {

// The typewriter reveals one more character per step, so at most 20 characters a second.
constexpr uint64_t kTypewriterStepMs = 50;
// Minimum gap between plain answers; the check is strict, so a send at 1000 ms allows the next one
// from 1201 ms.
constexpr uint64_t kModelPacketGapMs = 200;
// Structured-channel gap when the next packet has a type; checked with >=, so a send at 1000 ms
// allows the next at 1030 ms.
constexpr uint64_t kTypedPacketGapMs = 30;
// Structured-channel gap for an untyped packet: a send at 1000 ms allows the next at 1100 ms.
constexpr uint64_t kUntypedPacketGapMs = 100;
// Used when the remote config gives no non-empty net_error text.
constexpr const char *kNetErrorFallback = "网络异常，小柚暂时无法生成答案，请稍后重试";

// Non-objects, missing members and non-string values all give an empty string.
std::string StringMember(const Json::Value &obj, const char *key) {
    if (!obj.isObject()) return {};
    const Json::Value &v = obj[key];
    return v.isString() ? v.asString() : std::string();
}

// Non-objects, non-numbers and booleans give 0, which callers treat as not set.
double NumberMember(const Json::Value &obj, const char *key) {
    if (!obj.isObject()) return 0;
    const Json::Value &v = obj[key];
    return v.isNumeric() && !v.isBool() ? v.asDouble() : 0;
}

bool BoolMember(const Json::Value &obj, const char *key, bool def) {
    if (!obj.isObject()) return def;
    const Json::Value &v = obj[key];
    return v.isBool() ? v.asBool() : def;
}

// Compact JSON of `v`; "{}" for null.
std::string RawText(const Json::Value &v) {
    if (v.isNull()) return "{}";
    return config_helper::CompactJson(v);
}

// The platform assistant's version text, read once per process.
const std::string &AssistantVersionText() {
    static const std::string text = nimbo::qos::ReadProtocolLibraryVersion();
    return text;
}

// Spans beyond INT32_MAX ms (about 24.8 days) are pinned there rather than wrapping negative in
// the int32 report field.
int32_t ClampMs(uint64_t ms) { return static_cast<int32_t>(std::min<uint64_t>(ms, INT32_MAX)); }

}  // namespace

// ---- requests ------------------------------------------------------------------------------------

voice_service_proxy::llm_request_context voice_service_proxy::CurrentRequestContext() const {
    // Takes the per-question fields on the calling thread, so the screenshot worker can later send
    // with the values its question had.
    llm_request_context c;
    c.session_id = session_id();
    c.account_type = account_type_;
    c.large_panel = large_panel_opened_;
    c.game_id = game_id_;
    return c;
}

void voice_service_proxy::SendUserQuery(const std::string &query, const std::string &emotion,
                                        const std::string &gender, double speech_rate, double volume,
                                        std::string &trace_id_out, const std::vector<std::string> &images) {
    // Kept even when nothing is sent: it is the fallback query for the agent round and its flush.
    last_query_ = query;
    // Nothing goes out for an empty query without images, or before the LLM is ready; trace_id_out
    // is then left as it was.
    if ((query.empty() && images.empty()) || !llm_inited()) return;
    query_count_.fetch_add(1, std::memory_order_relaxed);
    IVoiceHelper *e = engine();
    Json::Value req(Json::objectValue);
    req["query"] = query;
    req["type"] = "text";
    // "wait" while the engine is still speaking the previous answer, otherwise "done".
    req["prev_tts_state"] = (e && e->GetState() == kVoiceSpeaking) ? "wait" : "done";
    if (!emotion.empty()) req["emotion"] = emotion;
    if (!gender.empty()) req["gender"] = gender;
    // Rate and volume of zero or below count as unset and are left out, as are an empty emotion
    // and gender.
    if (speech_rate > 0) req["speech_rate"] = speech_rate;
    if (volume > 0) req["volume"] = volume;
    if (!images.empty()) {
        Json::Value arr(Json::arrayValue);
        for (const auto &img : images) arr.append(img);
        req["images"] = std::move(arr);
    }
    SendQueryToLLM(config_helper::CompactJson(req), trace_id_out);
}

bool voice_service_proxy::SendQueryToLLM(const std::string &request_json, std::string &trace_id_out,
                                         const llm_request_context *ctx) {
    IVoiceHelper *e = engine();
    if (!e) {
        NLOG_ERROR("[voice_service_proxy] SendQueryToLLM failed, voice_helper_ is nullptr");
        return false;
    }
    if (!llm_inited()) {
        NLOG_ERROR("[voice_service_proxy] SendQueryToLLM failed, LLM not initialized");
        return false;
    }
    Json::Value req;
    // A request that does not parse as an object goes to the engine unchanged, without trace id,
    // context or round, and trace_id_out is left untouched.
    if (!nimbo::json::ParseJsonText(request_json, req) || !req.isObject()) {
        NLOG_ERROR("[voice_service_proxy] SendQueryToLLM: failed to parse request_json");
        return e->SendLLMRequest(request_json.c_str());
    }
    llm_request_context here;
    // Main-thread callers pass no context and get the current one; the screenshot worker passes
    // the context its task took.
    if (!ctx) {
        here = CurrentRequestContext();
        ctx = &here;
    }
    // Every parsed request gets a new trace id, image frames included.
    const std::string trace_id = NewIdentifier();
    req["trace_id"] = trace_id;
    if (ctx->game_id == 0)
        NLOG_WARN("[voice_service_proxy] SendQueryToLLM: game_id is 0, Helper may not have written it to shared memory");
    req["game_id"] = Json::UInt64(ctx->game_id);

    // An "image" member marks a screenshot frame; "image_base64" is a different member and only
    // selects kind 3.
    const bool image_frame = !StringMember(req, "image").empty();
    // kind for telemetry and the round: 3 with image_base64, 2 for a scene_chat instruction, 4 for
    // any other instruction, else 1.
    int32_t kind = 1;
    if (!StringMember(req, "image_base64").empty()) {
        kind = 3;
    } else if (StringMember(req, "type") == "instruction") {
        kind = StringMember(req, "instruction_info") == "scene_chat" ? 2 : 4;
    }
    if (!image_frame) {
        // A new question: the latest trace, and a new agent round (frames continue the current one).
        latest_trace_id_ = trace_id;
        std::string query = StringMember(req, "query");
        if (query.empty()) query = last_query_;
        const Json::Value &images = static_cast<const Json::Value &>(req)["images"];  // never adds the member
        const bool has_images = images.isArray() && !images.empty();
        // Under round_mu_ the previous round's content is flushed as ok before the round is
        // replaced; the fresh round also clears closed, so answers can be appended again.
        nimbo::MutexLock lk(round_mu_);
        FlushRederRound("ok");
        round_ = reder_round{};
        round_.trace_id = trace_id;
        round_.query = std::move(query);
        // Armed so that FlushRederRound reports this round's telemetry exactly once.
        round_.telemetry_armed = true;
        round_.start_ms = NowMs();
        round_.kind = kind;
        round_.has_images = has_images;
    }
    // An empty session id is left out of the request.
    if (!ctx->session_id.empty()) req["session_id"] = ctx->session_id;
    req["account_type"] = AccountTypeText(ctx->account_type);
    req["from_src"] = "vantor_client";
    const char *interaction = ctx->large_panel ? "large_panel" : "small_panel";
    req["interaction"] = interaction;
    const std::string &version = AssistantVersionText();
    if (!version.empty()) req["vantor_assistant_version"] = version;
    NLOG_KEY("[voice_service_proxy] SendQueryToLLM: trace_id={}, session_id={}, interaction={}, account_type={}, "
             "vantor_assistant_version={}",
             trace_id, ctx->session_id, interaction, AccountTypeText(ctx->account_type), version);
    const std::string text = config_helper::CompactJson(req);
    // Set before the send, so the caller gets the id even when the engine refuses the request.
    trace_id_out = trace_id;
    QosReport(6051, 32, {kind});
    // A frame the worker sends does not resume a voice the user paused: only questions do, and
    // only from the main thread.
    if (!image_frame) SetRemoteVoicePaused(false, "new_llm_query");
    // The result is the engine's own result for the send.
    return e->SendLLMRequest(text.c_str());
}

// ---- typed questions ------------------------------------------------------------------------------

void voice_service_proxy::OnSendTextQueryService(const std::string &query, const std::vector<std::string> &images) {
    NLOG_KEY("[voice_service_proxy] OnSendTextQueryService from Web, images={}", images.size());
    if (query.empty() && images.empty()) {
        NLOG_ERROR("[voice_service_proxy] OnSendTextQueryService failed, query is empty");
        return;
    }
    // A silent wakeup happens only with the engine ready, RTC up and the engine closed; it reports
    // {3, 0}, a missing engine or RTC reports {3, 3}, and an engine that is already open reports
    // nothing.
    IVoiceHelper *e = engine_ready() ? engine() : nullptr;
    if (e && rtc_inited()) {
        if (e->GetState() == kVoiceClosed) {
            e->Wakeup(true);
            rtc_session_live_ = true;
            NCONSOLE("voice", "文字输入触发静默唤醒（无GREETING）");
            QosReport(6052, 48, {3, 0});
        }
    } else {
        QosReport(6052, 48, {3, 3});
    }
    // Typed text preempts live voice input: the typewriter stops, the page leaves input mode, and
    // asr_preempted_ makes OnASRResult drop that voice session's frames up to its definite one.
    if (inputting_) {
        asr_preempted_ = true;
        StopASRTypewriter();
        SendBodiless(kStopInputting);
        inputting_ = false;
        NCONSOLE("voice", "文字输入抢占了正在进行的ASR流式会话");
    }
    // The previous answer is made stale and its round closed before the new question gets its
    // trace id.
    InvalidatePrevModelOutput("text_input");
    SendBodiless(kInputting);
    std::string trace_id;
    SendUserQuery(query, "", "", 0, 0, trace_id, images);
    // The typed text is echoed as definite with the new trace id, which stays empty when
    // SendUserQuery sent nothing.
    SendVoiceContent(query, true, trace_id, session_id());
    SendBodiless(kStopInputting);
    inputting_ = false;
    QosReport(6052, 31, {2});
}

// ---- recognition ---------------------------------------------------------------------------------

void voice_service_proxy::SendVoiceContent(const std::string &content, bool definite, const std::string &trace_id,
                                           const std::string &session_id) {
    // Nothing is sent unless both the bridge and the view provider exist.
    if (!bridge_ || !provider_) return;
    Msg_InGame_AIVoiceContent msg;
    msg.content = content;
    msg.definite = definite;
    msg.trace_id = trace_id;
    msg.session_id = session_id;
    reder::bridge::BroadcastMessage(*bridge_, provider_->GetViewContext(), msg);
}

void voice_service_proxy::ReportAsrRecord(int32_t phase, int32_t count, uint64_t now) {
    // Milliseconds from the first frame with text to now, or -1 when no text frame came; std::min
    // keeps a clock reading before that frame at 0. The mark is then cleared for the next
    // utterance.
    const int32_t ms = asr_first_frame_set_ ? ClampMs(now - std::min(now, asr_first_frame_ms_)) : -1;
    asr_first_frame_set_ = false;
    QosReport(6053, 53, {phase, ms, count});
}

void voice_service_proxy::OnASRResult(const std::string &json) {
    NLOG_KEY("[voice_service_proxy] OnASRResult: {}", nimbo::diag::EscapeLogText(json));
    Json::Value v;
    if (!nimbo::json::ParseJsonText(json, v) || !v.isObject()) {
        NLOG_ERROR("[voice_service_proxy] Failed to parse ASR response JSON");
        return;
    }
    const uint64_t now = NowMs();
    const std::string text = StringMember(v, "text");
    const bool definite = BoolMember(v, "definite", false);
    // The first text frame of an utterance starts the ASR latency clock.
    if (!text.empty() && !asr_first_frame_set_) {
        asr_first_frame_set_ = true;
        asr_first_frame_ms_ = now;
    }
    // While preempted, partial frames are dropped; the definite frame ends the preemption, is
    // reported as phase 2, and is dropped as well.
    if (asr_preempted_) {
        if (!definite) {
            NCONSOLE("voice", "ASR流式结果已被文字输入抢占，丢弃");
            return;
        }
        ReportAsrRecord(2, 0, now);
        asr_preempted_ = false;
        StopASRTypewriter();
        NLOG_KEY("[voice_service_proxy] ASR definite result preempted by text input, discarded");
        NCONSOLE("voice", "ASR最终结果已被文字输入抢占，丢弃");
        return;
    }
    if (!text.empty()) {
        // The first text frame invalidates the previous answer, resumes a paused voice and puts
        // the page into input mode.
        if (!inputting_) {
            InvalidatePrevModelOutput("asr_first_frame");
            SetRemoteVoicePaused(false, "asr_first_frame");
            SendBodiless(kInputting);
            inputting_ = true;
        }
        // A revised text keeps on the page only what it still shares with the old one.
        tw_.shown = nimbo::voice::CommonPrefixOnBoundary(tw_.target, text, tw_.shown);
        tw_.target = text;
        // Starting resets shown to 0, so a typewriter that was idle types the text from its
        // beginning.
        if (!tw_.active) StartASRTypewriter();
        // A definite frame is not sent at once: final_pending makes the next StepASRTypewriter
        // send the whole text with these voice attributes, however much has been typed.
        if (definite) {
            ReportAsrRecord(0, nimbo::voice::Utf8CharCount(text), now);
            tw_.final_pending = true;
            tw_.emotion = StringMember(v, "emotion");
            tw_.gender = StringMember(v, "gender");
            tw_.speech_rate = NumberMember(v, "speech_rate");
            tw_.volume = NumberMember(v, "volume");
        }
        return;
    }
    // A definite frame without text ends input; SendUserQuery returns at once for an empty query
    // without images, so no question goes out.
    if (definite) {
        ReportAsrRecord(1, 0, now);
        StopASRTypewriter();
        std::string trace_id;
        SendUserQuery("", StringMember(v, "emotion"), StringMember(v, "gender"), NumberMember(v, "speech_rate"),
                      NumberMember(v, "volume"), trace_id);
        SendBodiless(kStopInputting);
        inputting_ = false;
    }
}

void voice_service_proxy::StartASRTypewriter() {
    NLOG_KEY("[voice_service_proxy] StartASRTypewriter, interval: {} ms", kTypewriterStepMs);
    tw_.active = true;
    tw_.shown = 0;
    tw_.final_pending = false;
    const uint64_t now = NowMs();
    // Back-dated by one step so the first character goes out on the next tick; clamped at 0 while
    // the clock is below 50 ms.
    tw_.last_step_ms = now >= kTypewriterStepMs ? now - kTypewriterStepMs : 0;
}

void voice_service_proxy::StopASRTypewriter() {
    // Does nothing when idle; clearing target and shown leaves a stopped typewriter with nothing
    // to show.
    if (!tw_.active) return;
    NLOG_KEY("[voice_service_proxy] StopASRTypewriter");
    tw_.active = false;
    tw_.target.clear();
    tw_.shown = 0;
    tw_.final_pending = false;
}

void voice_service_proxy::StepASRTypewriter(uint64_t now) {
    if (tw_.final_pending) {
        // Copied first because StopASRTypewriter clears the target.
        const std::string target = tw_.target;
        const std::string emotion = tw_.emotion, gender = tw_.gender;
        const double rate = tw_.speech_rate, volume = tw_.volume;
        StopASRTypewriter();
        std::string trace_id;
        SendUserQuery(target, emotion, gender, rate, volume, trace_id);
        SendVoiceContent(target, true, trace_id, session_id());
        SendBodiless(kStopInputting);
        inputting_ = false;
        // Voice questions report 1 here; typed ones report 2 in OnSendTextQueryService.
        QosReport(6052, 31, {1});
        return;
    }
    // Waits a full step; a clock reading earlier than the last step also waits.
    if (now < tw_.last_step_ms || now - tw_.last_step_ms < kTypewriterStepMs) return;
    if (tw_.shown >= tw_.target.size()) return;
    tw_.last_step_ms = now;
    // One UTF-8 character further per step, sent as partial text without a trace or session id.
    tw_.shown = nimbo::voice::NextCharEnd(tw_.target, tw_.shown);
    SendVoiceContent(tw_.target.substr(0, tw_.shown), false, "", "");
}

// ---- answers -------------------------------------------------------------------------------------

void voice_service_proxy::OnLLMResponse(const std::string &json) {
    NLOG_KEY("[voice_service_proxy] OnLLMResponse: {}", nimbo::diag::EscapeLogText(json));
    Json::Value v;
    if (!nimbo::json::ParseJsonText(json, v) || !v.isObject()) {
        NLOG_ERROR("[voice_service_proxy] Failed to parse LLM response JSON");
        return;
    }
    const std::string type = StringMember(v, "type");
    const Json::Value &raw = v["raw"];
    // Reports bypass the packet queue and its cap and go straight to the page.
    if (type == "report") {
        const std::string text = RawText(raw);
        NLOG_KEY("[voice_service_proxy] OnLLMResponse: report enqueued (independent channel), raw: {}", text);
        if (bridge_ && provider_) {
            Msg_InGame_AIReport msg;
            msg.raw = text;
            reder::bridge::BroadcastMessage(*bridge_, provider_->GetViewContext(), msg);
            NCONSOLE("voice", "发送AI报告事件给Web");
        }
        return;
    }
    // At the cap the new packet is dropped, not an old one.
    if (packets_.size() >= kMaxQueuedModelPackets) {
        NLOG_WARN("[voice_service_proxy] OnLLMResponse: packet queue full ({}), packet dropped", packets_.size());
        return;
    }
    // A sensitive_word_hit packet carries no trace id or done flag and does not join the agent
    // round.
    if (type == "sensitive_word_hit") {
        model_packet p;
        p.raw = RawText(raw);
        p.type = "sensitive_word_hit";
        NLOG_KEY("[voice_service_proxy] OnLLMResponse: sensitive_word_hit pass-through, raw: {}", p.raw);
        packets_.push_back(std::move(p));
        return;
    }
    model_packet p;
    const std::string content = StringMember(v, "content");
    p.is_done = BoolMember(v, "is_done", false);
    // A "moderate" packet is paced and sent as a "scene" packet.
    p.type = type == "moderate" ? "scene" : type;
    p.raw = RawText(raw);
    p.trace_id = StringMember(raw, "trace_id");
    // The model's actions belong to the question they answer: a stale answer starts nothing.
    if (v["multimodal"].isObject()) {
        if (PacketIsFresh(p)) {
            HandleMultimodalResponse(v["multimodal"]);
        } else {
            NLOG_KEY("[voice_service_proxy] OnLLMResponse: multimodal of stale trace ignored, trace_id={}", p.trace_id);
        }
    }
    std::string round_text = content;
    // Round text falls back to raw.content when the packet has no top-level content.
    if (round_text.empty() && raw.isObject()) round_text = StringMember(raw, "content");
    const std::string packet_type = p.type, trace_id = p.trace_id;
    const bool is_done = p.is_done;
    packets_.push_back(std::move(p));
    // The packet is queued for pacing, and its text also joins the agent round.
    AppendToRederRound(packet_type, round_text, trace_id, is_done);
}

void voice_service_proxy::ClearModelPackets() {
    packets_.clear();
    model_cursor_ = 0;
    structured_cursor_ = 0;
}

void voice_service_proxy::PaceModelPackets(uint64_t now) {
    // 1. Model channel: plain answers only, one per 200 ms.
    while (model_cursor_ < packets_.size() && !packets_[model_cursor_].type.empty()) ++model_cursor_;
    // The first send needs no gap, and a clock reading earlier than the last send also allows one.
    if (model_cursor_ < packets_.size() &&
        (!model_sent_once_ || now < last_model_send_ms_ || now - last_model_send_ms_ > kModelPacketGapMs)) {
        model_sent_once_ = true;
        last_model_send_ms_ = now;
        while (model_cursor_ < packets_.size()) {
            const model_packet &p = packets_[model_cursor_++];
            if (!p.type.empty()) continue;  // a typed packet never goes out as a plain answer
            // Stale packets are dropped in the same tick without using up the slot, so at most one
            // fresh plain answer goes out per tick.
            if (PacketIsFresh(p)) {
                if (bridge_ && provider_) {
                    Msg_InGame_AIModelResponse msg;
                    msg.raw = p.raw;
                    msg.is_done = p.is_done;
                    reder::bridge::BroadcastMessage(*bridge_, provider_->GetViewContext(), msg);
                }
                break;
            }
            NLOG_KEY("[voice_service_proxy] update: drop stale model packet, pkt.trace_id={}, latest_trace_id={}",
                     p.trace_id, latest_trace_id_);
        }
    }
    // 2. Structured channel: every packet, one per 30 ms (typed) or 100 ms (untyped).
    if (structured_cursor_ < packets_.size()) {
        // The gap follows the next packet's type: after a send at 1000 ms, a typed packet may go
        // at 1030 ms and an untyped one at 1100 ms.
        const uint64_t gap = packets_[structured_cursor_].type.empty() ? kUntypedPacketGapMs : kTypedPacketGapMs;
        if (!structured_sent_once_ || now < last_structured_send_ms_ || now - last_structured_send_ms_ >= gap) {
            structured_sent_once_ = true;
            last_structured_send_ms_ = now;
            while (structured_cursor_ < packets_.size()) {
                const model_packet &p = packets_[structured_cursor_++];
                if (PacketIsFresh(p)) {
                    if (bridge_ && provider_) {
                        Msg_InGame_AIStructuredResponse msg;
                        // Untyped packets are labelled "text" on this channel.
                        msg.type = p.type.empty() ? "text" : p.type;
                        msg.raw = p.raw;
                        reder::bridge::BroadcastMessage(*bridge_, provider_->GetViewContext(), msg);
                        NCONSOLE("voice", "发送AI结构化响应事件给Web, type=%s", msg.type.c_str());
                    }
                    break;
                }
                NLOG_KEY("[voice_service_proxy] update: drop stale structured packet, pkt.trace_id={}, "
                         "latest_trace_id={}, type={}",
                         p.trace_id, latest_trace_id_, p.type);
            }
        }
    }
    // Both channels are through: the vector starts again (its capacity stays, nothing allocates).
    while (model_cursor_ < packets_.size() && !packets_[model_cursor_].type.empty()) ++model_cursor_;
    if (model_cursor_ >= packets_.size() && structured_cursor_ >= packets_.size()) ClearModelPackets();
}

void voice_service_proxy::InvalidatePrevModelOutput(const std::string &reason) {
    const std::string old = latest_trace_id_;
    // The placeholder matches no trace id that NewIdentifier makes, since those are hex digits
    // only.
    latest_trace_id_ = "__invalidated_" + NewIdentifier();
    NLOG_KEY("[voice_service_proxy] InvalidatePrevModelOutput: reason={}, old_trace_id={}, placeholder={}", reason,
             old, latest_trace_id_);
    bool done = false;
    {
        nimbo::MutexLock lk(round_mu_);
        // The lock is released before CloseRederRound, which takes round_mu_ itself.
        done = round_.done;
    }
    // A round whose answer finished closes as ok, otherwise as cancelled; a closed round accepts
    // no text until the next question.
    CloseRederRound(done ? "ok" : "cancelled");
    // The question's screenshot task asks for nothing more.
    CancelScreenShotTasks();
}

// ---- the model's actions -------------------------------------------------------------------------

void voice_service_proxy::HandleMultimodalResponse(const Json::Value &multimodal) {
    // components is JSON text holding an array, so it is parsed a second time.
    const std::string components = StringMember(multimodal, "components");
    if (components.empty()) {
        NLOG_KEY("[voice_service_proxy] HandleMultimodalResponse: components is empty");
        return;
    }
    Json::Value arr;
    if (!nimbo::json::ParseJsonText(components, arr) || !arr.isArray()) {
        NLOG_ERROR("[voice_service_proxy] HandleMultimodalResponse: failed to parse components as JSON array, raw: {}",
                   components);
        return;
    }
    for (const Json::Value &c : arr) {
        const std::string action = StringMember(c, "action_type");
        // Only screenshot actions are handled; any other element is logged and skipped, and the
        // rest are still read.
        if (action != "screenshot") {
            NLOG_KEY("[voice_service_proxy] HandleMultimodalResponse: unknown action_type: {}", action);
            continue;
        }
        nimbo::voice::screenshot_params sp;
        // Parameters are read against the interval, duration and side maxima; an element that is
        // not an object, or whose parameters fail, is skipped.
        if (!c.isObject() || !nimbo::voice::ReadScreenshotParams(c["action_params"], kMaxScreenShotIntervalS,
                                                                   kMaxScreenShotDurationS, kMaxScreenShotSide, sp)) {
            NLOG_ERROR("[voice_service_proxy] HandleMultimodalResponse: screenshot missing action_params/interval/duration, skip");
            continue;
        }
        NLOG_KEY("[voice_service_proxy] HandleMultimodalResponse: screenshot signal, interval={}ms, duration={}ms, "
                 "resolution={}x{}",
                 sp.interval_ms, sp.duration_ms, sp.width, sp.height);
        NCONSOLE("voice", "收到截图信号: interval=%.3fs(%dms), duration=%.3fs(%dms), resolution=%dx%d",
                 sp.interval_ms / 1000.0, sp.interval_ms, sp.duration_ms / 1000.0, sp.duration_ms, sp.width, sp.height);
        StartScreenShotTask(sp.interval_ms, sp.duration_ms, sp.width, sp.height);
    }
}

// ---- the agent round -----------------------------------------------------------------------------

void voice_service_proxy::AppendToRederRound(const std::string &type, const std::string &text,
                                             const std::string &trace_id, bool is_done) {
    nimbo::MutexLock lk(round_mu_);
    // The end of an answer is the literal "[done]" text or an empty packet marked done.
    const bool done = text == "[done]" || (text.empty() && is_done);
    // Packets of another question are ignored; an empty trace id on either side matches.
    if (!trace_id.empty() && !round_.trace_id.empty() && trace_id != round_.trace_id) return;
    if (round_.closed) return;
    if (done) {
        // An end counts only after some content and sets a pending blank line, so parts A, [done],
        // B become A, two newlines, B.
        if (!round_.content.empty()) {
            round_.done = true;
            round_.separator_pending = true;
        }
        return;
    }
    if (text.empty()) return;
    // The first-content time is taken even if this chunk is then dropped for size.
    if (!round_.first_content_recorded) {
        round_.first_content_recorded = true;
        round_.first_content_ms = NowMs();
    }
    if (round_.separator_pending && !round_.content.empty()) {
        round_.content += "\n\n";
        round_.separator_pending = false;
    }
    const std::string t = type.empty() ? "text" : type;
    // The round takes the first chunk's type and turns "mixed" once a chunk of another type
    // arrives.
    if (round_.content.empty()) round_.type = t;
    else if (t != round_.type) round_.type = "mixed";
    // A chunk that would cross kMaxRoundContentBytes is dropped whole and the round marked
    // truncated; later, smaller chunks can still fit.
    if (round_.content.size() + text.size() > kMaxRoundContentBytes) {
        round_.truncated = true;
        return;
    }
    round_.content += text;
}

// Flushes and closes under round_mu_; the new round that SendQueryToLLM makes reopens it.
void voice_service_proxy::CloseRederRound(const std::string &status) {
    nimbo::MutexLock lk(round_mu_);
    FlushRederRound(status);
    round_.closed = true;
}

// Called with round_mu_ held. Content is sent on every flush that has some, while the telemetry
// goes out only once per round.
void voice_service_proxy::FlushRederRound(const std::string &status) {
    round_.done = false;
    round_.separator_pending = false;
    const uint64_t now = NowMs();
    int32_t send_result = -1;
    if (!round_.content.empty()) {
        // Counts the flushes with content of the current round object.
        ++round_.seq;
        Json::Value v(Json::objectValue);
        v["schema"] = 1;
        v["status"] = status;
        v["seq"] = round_.seq;
        v["type"] = round_.type;
        // A missing trace id or query falls back to the latest trace id and the last query.
        v["trace_id"] = round_.trace_id.empty() ? latest_trace_id_ : round_.trace_id;
        v["session_id"] = session_id();
        v["query"] = round_.query.empty() ? last_query_ : round_.query;
        v["content"] = round_.content;
        v["truncated"] = round_.truncated;
        v["game_id"] = Json::UInt64(game_id_);
        std::string text = config_helper::CompactJson(v);
        // The helper link carries one frame of at most 128 KiB: a round that escapes beyond it is
        // shortened (content first, then the query) and marked, never lost as a whole.
        if (text.size() > kMaxRoundFrameBytes) {
            round_.truncated = true;
            v["truncated"] = true;
            for (const char *key : {"content", "query"}) {
                const std::string full = v[key].asString();
                // The longest prefix on a character boundary whose round fits.
                size_t lo = 0, hi = full.size();
                // Binary search for the longest prefix that fits: mid rounds up so lo = mid always
                // moves, and CutOnBoundary puts each cut on a character boundary.
                while (lo < hi) {
                    const size_t mid = lo + (hi - lo + 1) / 2;
                    v[key] = full.substr(0, nimbo::voice::CutOnBoundary(full, mid));
                    if (config_helper::CompactJson(v).size() <= kMaxRoundFrameBytes) lo = mid;
                    else hi = mid - 1;
                }
                v[key] = full.substr(0, nimbo::voice::CutOnBoundary(full, lo));
                text = config_helper::CompactJson(v);
                // Content is shortened first; the query is shortened only when the frame still
                // does not fit.
                if (text.size() <= kMaxRoundFrameBytes) break;
            }
        }
        const bool truncated = round_.truncated;
        const size_t content_len = round_.content.size();
        // Content, type and truncated reset after a flush, while trace id, query and timing stay
        // for later flushes and the telemetry.
        round_.content.clear();
        round_.type.clear();
        round_.truncated = false;
        if (zep_proxy_) {
            // A frame still over the limit counts as not sent, as does a missing proxy.
            const bool sent = text.size() <= kMaxRoundFrameBytes && zep_proxy_->NotifyModelResult(text);
            send_result = sent ? 1 : 0;
            NLOG_KEY("[voice_service_proxy] FlushRederRound: status={}, seq={}, type={}, content_len={}, truncated={}, "
                     "send={}",
                     status, round_.seq, v["type"].asString(), content_len, truncated, sent);
        } else {
            NLOG_WARN("[voice_service_proxy] FlushRederRound skipped, zep_proxy is null, status={}, seq={}, content_len={}",
                      status, round_.seq, content_len);
            send_result = 0;
        }
    }
    // A round whose telemetry was already reported, or never armed, stops here.
    if (!round_.telemetry_armed) return;
    round_.telemetry_armed = false;
    int32_t result = 0;
    // Result 1 for error, 2 for cancelled, 3 for a failed send, else 0; the status outranks a
    // failed send.
    if (status == "error") result = 1;
    else if (status == "cancelled") result = 2;
    else if (send_result == 0) result = 3;
    // First-content and total times from the round start, first being -1 when no content came;
    // std::min keeps them at 0 if the clock reads below the start.
    const int32_t first = round_.first_content_recorded
                              ? ClampMs(round_.first_content_ms - std::min(round_.first_content_ms, round_.start_ms))
                              : -1;
    QosReport(6053, 52, 
              {result, round_.kind, first, ClampMs(now - std::min(now, round_.start_ms)), round_.truncated ? 1 : 0,
               round_.has_images ? 1 : 0});
}

// ---- engine errors -------------------------------------------------------------------------------

void voice_service_proxy::OnVoiceError(const std::string &json) {
    NLOG_KEY("[voice_service_proxy] OnVoiceError: {}", nimbo::diag::EscapeLogText(json));
    Json::Value v;
    if (!nimbo::json::ParseJsonText(json, v) || !v.isObject()) {
        NLOG_ERROR("[voice_service_proxy] OnVoiceError: failed to parse error_json");
        return;
    }
    const std::string module = StringMember(v, "module");
    const std::string code = StringMember(v, "code");
    // Every engine error is reported; only a failed LLM send while not connected goes further.
    QosReport(6053, 33, {large_panel_opened_ ? 1 : 0}, {module, code});
    if (module != "llm" || code != "SEND_FAIL_NOT_CONNECTED") return;
    std::string text;
    // The remote net_error text is used when present and non-empty, else the built-in fallback.
    if (!config_helper::Exists() || !config_helper::instance().GetExceptionText("net_error", text) || text.empty()) {
        NLOG_WARN("[voice_service_proxy] OnVoiceError: exception.net_error not found in remote config, use fallback");
        text = kNetErrorFallback;
    }
    // Closed as error first, so the round reports error; the close inside
    // InvalidatePrevModelOutput then finds its telemetry already sent.
    CloseRederRound("error");
    InvalidatePrevModelOutput("llm_send_fail_not_connected");
    // Queued packets are dropped, and the text goes straight out on both channels without pacing,
    // followed by "[done]" on each.
    ClearModelPackets();
    SendModelText(text, true, "");
    SendStructuredText(text, true);
    SendModelText("[done]", true, "");
    SendStructuredText("[done]", true);
    NCONSOLE("voice", "LLM 连接异常, 已向Web推送 net_error 文案");
}
