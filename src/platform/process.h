// Processes: a snapshot of every running process (Toolhelp on Windows, /proc on posix), and
// facts about the current one. Any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace nimbo::platform {

struct process_entry {
    uint32_t pid = 0;
    uint32_t parent_pid = 0;
    std::string exe_name;  // executable base name, UTF-8 ("RIRadiz.exe")
};

// Fills `out` with every process of this session (all processes on Windows). false with `err` set when no snapshot can be taken.
bool snapshot_processes(std::vector<process_entry> &out, uint32_t &err);

// true when a process with this executable base name runs (case-insensitive, ASCII folding).
// false with `err` != 0 when the snapshot failed.
bool process_running(std::string_view exe_name, uint32_t &err);

bool process_exists(uint32_t pid);
uint32_t current_process_id() noexcept;

// Full path of the current process's executable; empty when unknown.
std::u16string current_exe_path();

}  // namespace nimbo::platform
