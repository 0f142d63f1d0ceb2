/*
 * Gives every page message class of the catalogue its destructor out of line, each one defaulted,
 * so destroying an instance runs its own members' destructors and then msg_base's. The lines cover
 * both kinds: the Srv_InGame_ services the page calls and the Msg_InGame_ notifications the module
 * broadcasts. Each class in page_messages.h declares ~Name() override without a body. A class
 * added there therefore needs its line here too, or the link fails wherever an instance is
 * destroyed.
 */
#include "bridge/page_messages.h"

// Each message's destructor lives here, one translation unit for the whole catalogue.
Srv_InGame_GetLoginTicket::~Srv_InGame_GetLoginTicket() = default;
Srv_InGame_WebLog::~Srv_InGame_WebLog() = default;
Srv_InGame_GetZoneVersion::~Srv_InGame_GetZoneVersion() = default;
Srv_InGame_WebInit::~Srv_InGame_WebInit() = default;
Srv_InGame_ReqAllowUseHelper::~Srv_InGame_ReqAllowUseHelper() = default;
Srv_InGame_ReqAllowVoiceWakeup::~Srv_InGame_ReqAllowVoiceWakeup() = default;
Srv_InGame_CloseVoiceHelper::~Srv_InGame_CloseVoiceHelper() = default;
Srv_InGame_OpenWebPanel::~Srv_InGame_OpenWebPanel() = default;
Srv_InGame_ClosePanel::~Srv_InGame_ClosePanel() = default;
Srv_InGame_OpenVoiceListen::~Srv_InGame_OpenVoiceListen() = default;
Srv_InGame_CloseVoiceListen::~Srv_InGame_CloseVoiceListen() = default;
Srv_InGame_SendQuery::~Srv_InGame_SendQuery() = default;
Srv_InGame_SetMicMuted::~Srv_InGame_SetMicMuted() = default;
Srv_InGame_SetSpeakerVolume::~Srv_InGame_SetSpeakerVolume() = default;
Srv_InGame_SetSpeakerMuted::~Srv_InGame_SetSpeakerMuted() = default;
Srv_InGame_PlayTTS::~Srv_InGame_PlayTTS() = default;
Srv_InGame_CoordinateChange::~Srv_InGame_CoordinateChange() = default;
Srv_InGame_ButtonClick::~Srv_InGame_ButtonClick() = default;
Srv_InGame_SettingChanged::~Srv_InGame_SettingChanged() = default;
// The notifications start here. Msg_InGame_SettingChanged shares its short name with
// Srv_InGame_SettingChanged above, but the two are distinct classes and each needs its own line.
Msg_InGame_NoticeLoginTicket::~Msg_InGame_NoticeLoginTicket() = default;
Msg_InGame_NoticeUserContext::~Msg_InGame_NoticeUserContext() = default;
Msg_InGame_ResolutionChange::~Msg_InGame_ResolutionChange() = default;
Msg_InGame_SettingChanged::~Msg_InGame_SettingChanged() = default;
Msg_InGame_NoticeHelperSetting::~Msg_InGame_NoticeHelperSetting() = default;
Msg_InGame_AIModelResponse::~Msg_InGame_AIModelResponse() = default;
Msg_InGame_AIStructuredResponse::~Msg_InGame_AIStructuredResponse() = default;
Msg_InGame_AIReport::~Msg_InGame_AIReport() = default;
Msg_InGame_AIVoiceContent::~Msg_InGame_AIVoiceContent() = default;
Msg_InGame_AIVoiceInputting::~Msg_InGame_AIVoiceInputting() = default;
Msg_InGame_AIVoiceStopInputting::~Msg_InGame_AIVoiceStopInputting() = default;
Msg_InGame_AIVoiceWaiting::~Msg_InGame_AIVoiceWaiting() = default;
Msg_InGame_AIVoiceClosed::~Msg_InGame_AIVoiceClosed() = default;
Msg_InGame_ClientMessage::~Msg_InGame_ClientMessage() = default;
