// The QoS report record: the event a subsystem reports (qos_event), the fixed record the reporter
// makes of it (qos_task), and the record's JSON as the collector receives it. Plain values; any
// thread. Layout of the record: net/qos_command.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct qos_event {
    std::vector<int32_t> ints;       // at most 24 are used
    std::vector<std::string> strs;   // UTF-8, at most 4 are used
    int32_t qos_id = 6050;
    int32_t kind = 0;
    int32_t channel = 1;
};

// The texts every record of one reporter shares: they change only when a setter runs (device,
// session, account, version, game), so records made between two setter calls share one copy.
struct qos_common_texts {
    static constexpr size_t kSlots[6] = {0, 1, 2, 3, 6, 7};  // their places in StrList
    std::array<std::string, 6> texts;
};

// One report record. The integers and the event's texts are the record's own; the common texts
// are shared (immutable once shared). StrList slot i reads str(i).
struct qos_task {
    static constexpr size_t kIntSlots = 30;
    static constexpr size_t kStrSlots = 10;
    static constexpr size_t kMaxEventInts = 24;
    static constexpr size_t kMaxEventStrs = 4;
    static constexpr size_t kMaxTextBytes = 127;
    static constexpr size_t kEventSlots[kMaxEventStrs] = {4, 5, 8, 9};  // the event's texts in StrList

    int32_t QosID = 0;
    std::array<int32_t, kIntSlots> IntList{};
    int32_t IntNum = 6;
    std::shared_ptr<const qos_common_texts> common;    // null: the common slots are empty
    std::array<std::string, kMaxEventStrs> event_strs;  // each at most kMaxTextBytes bytes
    int32_t StrNum = 8;

    // StrList slot `slot` (< kStrSlots); empty for a common slot without common texts.
    const std::string &str(size_t slot) const;
    // Replaces StrList slot `slot`; a common slot is written into a private copy of the common texts.
    void set_str(size_t slot, std::string text);
};

// "mqos=" followed by the compact JSON of the report (members in ascending key order), as
// JsonCpp's fast writer renders it (with its trailing newline).
std::string BuildQosJson(const qos_task &task);
