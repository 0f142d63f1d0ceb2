// The QoS report record: the event a subsystem reports (qos_event), the fixed record the reporter
// makes of it (qos_task), and the record's JSON as the collector receives it. Plain values; any
// thread. Layout of the record: net/qos_command.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct qos_event {
    std::vector<int32_t> ints;       // at most 24 are used
    std::vector<std::string> strs;   // UTF-8, at most 4 are used
    int32_t qos_id = 6050;
    int32_t kind = 0;
    int32_t channel = 1;
};

// One report record, copied for every report.
struct qos_task {
    static constexpr size_t kIntSlots = 30;
    static constexpr size_t kStrSlots = 10;
    static constexpr size_t kMaxEventInts = 24;
    static constexpr size_t kMaxEventStrs = 4;
    static constexpr size_t kMaxTextBytes = 127;

    int32_t QosID = 0;
    std::array<int32_t, kIntSlots> IntList{};
    int32_t IntNum = 6;
    std::array<std::string, kStrSlots> StrList;  // each at most kMaxTextBytes bytes
    int32_t StrNum = 8;
};

// "mqos=" followed by the compact JSON of the report (members in ascending key order), as
// JsonCpp's fast writer renders it (with its trailing newline).
std::string BuildQosJson(const qos_task &task);
