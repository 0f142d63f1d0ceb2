#include "base/json_text.h"

#include <utility>

namespace nimbo::json {

bool ParseJsonText(std::string_view text, Json::Value &out, bool collect_comments) noexcept {
    if (text.empty()) return false;
    try {
        Json::Value parsed;
        Json::Reader reader;
        if (!reader.parse(text.data(), text.data() + text.size(), parsed, collect_comments)) return false;
        out.swap(parsed);
        return true;
    } catch (...) {
        return false;  // the reader throws past its nesting limit; nothing else escapes either
    }
}

}  // namespace nimbo::json
