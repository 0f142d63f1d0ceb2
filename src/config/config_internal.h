// Shared by the configuration's source files only: constants, the fetch record and small JSON
// helpers. Not part of the configuration's interface.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_helper.h"
#include "net/http_client.h"

namespace nimbo::config_detail {

inline constexpr const char *kAppId = "reder1500";
inline constexpr const char *kDefaultHotkey = "ALT+SHIFT+X";
inline constexpr int kRequestTimeoutS = 10;

// QoS sources and results of configuration fetches (id 6053, kind 57).
enum { kSrcWebUrl = 1, kSrcVoiceHelper = 2, kSrcCloud = 3 };
enum { kResOk = 0, kResHttp = 1, kResParse = 2, kResNotStarted = 3, kResBusiness = 4 };

// The kind 57 record, or the replacement sink when one is set.
void ReportFetch(int source, int result, uint64_t elapsed_ms);

// Member lookup that is safe on any value (nullptr unless an object holding the member).
const Json::Value *jfind(const Json::Value &v, std::string_view key);

uint64_t now_ms();

// Lenient parse (comments allowed; nimbo::json::ParseJsonText); false when the text is not JSON
// or nests too deep. Never throws.
bool ParseJson(const std::string &text, Json::Value &out);

// The debug settings decide whether backend requests may skip certificate checks.
void ApplyCertPolicy(ulmo_zep::http_util::http_op &op);

}  // namespace nimbo::config_detail
