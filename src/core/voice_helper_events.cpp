// VoiceHelperGuide: the helper's events (login ticket, settings changed), delivered by the helper
// proxy on the main thread.
#include "core/voice_helper_guide.h"
#include "bridge/page_messages.h"
#include "bridge/page_services.h"

#include "config/config_helper.h"
#include "base/log.h"
#include "net/qos_command.h"
#include "views/ai_helper_view.h"
#include "voice/voice_service_proxy.h"

void VoiceHelperGuide::OnRecvLoginTicket(const std::string &ticket) {
    NLOG_KEY("[ingame] OnRecvLoginTicket, ticket length: {}", ticket.size());
    // The configuration helper decides itself whether the cloud settings still need fetching.
    config_helper::instance().FetchCloudUserConfig();
    if (!voice_) return;
    // The helper sends the ticket as a cookie header line; the backend wants only its value.
    std::string token = ticket;
    if (token.size() >= 7 && token.compare(0, 7, "Cookie:") == 0) token.erase(0, 7);
    login_token_ = token;
    has_login_ticket_ = true;
    voice_->UpdateAuthToken(login_token_);
    if (!gray_requested_) {
        gray_requested_ = true;
        RequestIsGray(login_token_);
    }
    TryRequestRtcInfoIfReady(login_token_);
}

// The helper says the user's settings changed: re-read the shared information and follow the
// assistant switch.
void VoiceHelperGuide::OnSettingChanged() {
    if (!shared_view_) {
        NLOG_WARN("[ingame] OnSettingChanged, shared mem not mapped");
        return;
    }
    shared_ = nimbo::link::CopySharedInfo(shared_view_);
    NLOG_KEY("[ingame] OnSettingChanged, reread shm ai_helper_new={} beginner_tips_new={} pure_mode={} game_id={}",
             shared_.ai_helper_new, shared_.beginner_tips_new, shared_.pure_mode, shared_.game_id);
    QosReport(6050, 4, {shared_.ai_helper_new, shared_.beginner_tips_new, shared_.pure_mode});
    if (voice_ && shared_.game_id != 0) voice_->SetGameId(shared_.game_id);
    if (voice_) voice_->SetSwitches(shared_.ai_helper_new, shared_.beginner_tips_new);
    if (shared_.ai_helper_new != 0) {
        NLOG_KEY("[ingame] OnSettingChanged, ai_helper_new=1, keep overlay");
        if (voice_) voice_->SetAccountType(shared_.account_type);
        NLOG_KEY("[ingame] OnSettingChanged, sync account_type={}", shared_.account_type);
        if (ai_helper_view_) {
            ai_helper_view_->SetAccountType(shared_.account_type);
            ai_helper_view_->SetGameId(shared_.game_id);
        }
        reder::bridge::BroadcastMessage(browser_view_.bridge(), browser_view_.GetViewContext(), Msg_InGame_SettingChanged{});
    } else {
        NLOG_KEY("[ingame] OnSettingChanged, ai_helper_new=0, exit overlay");
        if (ai_helper_view_) {
            ai_helper_view_->RequestExitOverlay();
        } else if (!ExitOverlay()) {
            NLOG_WARN("[ingame] OnSettingChanged, exit_overlay unavailable (old host)");
        }
    }
}
