// VoiceHelperGuide: the account, gray-check and voice bootstrap frame. The HTTPS requests, the
// engine and wake-word workers and the battle-state polling fill these in.
#include "core/voice_helper_guide.h"

#include "config/config_helper.h"
#include "diag/log.h"

void VoiceHelperGuide::OnRecvLoginTicket(const std::string &ticket) {
    // The configuration helper decides itself whether the cloud settings still need fetching.
    config_helper::instance().FetchCloudUserConfig();
    login_token_ = ticket;
}

void VoiceHelperGuide::OnSettingChanged() {}

void VoiceHelperGuide::TryRequestRtcInfoIfReady(const std::string &) {}

void VoiceHelperGuide::OnGrayCheckComplete() {}

void VoiceHelperGuide::OnVoiceInitComplete() {}

void VoiceHelperGuide::OnWakeupInitComplete() {}

void VoiceHelperGuide::PollBattleState() {}

void VoiceHelperGuide::JoinBootstrapWorkers() {
    if (voice_init_worker_.joinable()) voice_init_worker_.join();
    if (wakeup_init_worker_.joinable()) wakeup_init_worker_.join();
}
