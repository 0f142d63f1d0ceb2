/*
 * Maps StrList slots onto where their texts live and renders a record as the collector's JSON.
 * locate sorts each slot into the event's texts or the shared common texts. str reads through it,
 * set_str writes through it, and BuildQosJson reads every slot through str.
 */
#include "net/qos_record.h"

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

// The place of a StrList slot: index into the common texts, or (event flag) into the event's.
bool locate(size_t slot, size_t &index) {
    for (size_t i = 0; i < qos_task::kMaxEventStrs; ++i)
        if (qos_task::kEventSlots[i] == slot) return index = i, true;
    for (size_t i = 0; i < std::size(qos_common_texts::kSlots); ++i)
        if (qos_common_texts::kSlots[i] == slot) return index = i, false;
    // A slot in neither table, such as 12, gets SIZE_MAX. str then returns the empty string and
    // set_str does nothing.
    index = SIZE_MAX;
    return false;
}

const std::string kEmpty;

}  // namespace

// Example: slot 8 is kEventSlots[2], so it reads event_strs[2]. Slot 6 is kSlots[4], so it reads
// common->texts[4], or the empty string when common is null.
const std::string &qos_task::str(size_t slot) const {
    size_t i = 0;
    if (locate(slot, i)) return event_strs[i];
    return common && i != SIZE_MAX ? common->texts[i] : kEmpty;
}

void qos_task::set_str(size_t slot, std::string text) {
    size_t i = 0;
    if (locate(slot, i)) {
        event_strs[i] = std::move(text);
    } else if (i != SIZE_MAX) {
        // Copy-on-write: other records that hold the old shared texts keep them unchanged, and
        // only this record points at the new copy.
        auto copy = common ? std::make_shared<qos_common_texts>(*common) : std::make_shared<qos_common_texts>();
        copy->texts[i] = std::move(text);
        common = std::move(copy);
    }
}

std::string BuildQosJson(const qos_task &task) {
    // Counts are clamped before indexing, so an IntNum of 40 emits 30 integers and a negative
    // count emits none. The clamped values are the ones written as IntNum and StrNum.
    const int int_num = std::clamp<int32_t>(task.IntNum, 0, static_cast<int32_t>(qos_task::kIntSlots));
    const int str_num = std::clamp<int32_t>(task.StrNum, 0, static_cast<int32_t>(qos_task::kStrSlots));
    Json::Value comm(Json::objectValue);
    Json::Value ints(Json::arrayValue);
    for (int i = 0; i < int_num; ++i) ints.append(Json::Value(task.IntList[static_cast<size_t>(i)]));
    Json::Value strs(Json::arrayValue);
    for (int i = 0; i < str_num; ++i) strs.append(Json::Value(task.str(static_cast<size_t>(i))));
    comm["IntList"] = std::move(ints);
    comm["IntNum"] = int_num;
    comm["StrList"] = std::move(strs);
    comm["StrNum"] = str_num;

    Json::Value item(Json::objectValue);
    item["QosID"] = task.QosID;
    item["QosVal"] = 0;
    item["AppendDescFlag"] = 2;
    item["AppendDesc"]["Comm"] = std::move(comm);

    Json::Value root(Json::objectValue);
    root["Head"]["Cmd"] = 5;
    Json::Value &rep = root["Body"]["QOSRep"];
    rep["BusinessID"] = 1;
    rep["Flag"] = 1;
    rep["QosNum"] = 1;
    rep["QosList"] = Json::Value(Json::arrayValue);
    rep["QosList"].append(std::move(item));

    // Objects keep their members sorted by name, so the fast writer emits them in ascending order.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
    return "mqos=" + writer.write(root);
#pragma GCC diagnostic pop
}
