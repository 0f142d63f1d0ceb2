// VoiceHelperGuide: the account, gray-check and voice bootstrap frame. The HTTPS requests, the
// engine and wake-word workers and the battle-state polling fill these in.
#include "core/voice_helper_guide.h"

void VoiceHelperGuide::TryRequestRtcInfoIfReady(const std::string &) {}

void VoiceHelperGuide::OnGrayCheckComplete() {}

void VoiceHelperGuide::OnVoiceInitComplete() {}

void VoiceHelperGuide::OnWakeupInitComplete() {}

void VoiceHelperGuide::PollBattleState() {}

void VoiceHelperGuide::JoinBootstrapWorkers() {
    if (voice_init_worker_.joinable()) voice_init_worker_.join();
    if (wakeup_init_worker_.joinable()) wakeup_init_worker_.join();
}
