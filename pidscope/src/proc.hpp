// proc.hpp: the process facts that pidscope's module reads, behind one small interface.
//
// Every function asks the operating system afresh, keeps no state, never throws and
// reports failure as a value. The module decides what a failure means for JavaScript;
// this layer only says whether a fact could be read. A pid names a process only: the id of
// a thread other than a process's first names none. One implementation exists per
// operating system (proc_linux.cpp reads /proc).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pidscope::proc {

// kNoTerminal: the terminal device value of a process without a controlling terminal
// (all 32 bits set).
inline constexpr std::int32_t kNoTerminal = -1;

// kShortNameCapacity: bytes of a process's short command name; the name is NUL-padded
// and holds no terminating NUL when it uses all of them.
inline constexpr std::size_t kShortNameCapacity = 16;

// kPathCapacity: bytes of the buffer that read_executable_path fills, NUL included.
inline constexpr std::size_t kPathCapacity = 4096;

// ProcessRecord: one process's identity as the system keeps it.
struct ProcessRecord {
  std::int32_t parent_pid = 0;
  // started_seconds, started_microseconds: start time since the Unix epoch;
  // started_microseconds lies in 0..999999. The start may be up to one kernel clock tick
  // early, never late.
  std::int64_t started_seconds = 0;
  std::int32_t started_microseconds = 0;
  // terminal: the controlling terminal's device number as 32 bits, or kNoTerminal.
  std::int32_t terminal = kNoTerminal;
  // short_name: the command name, NUL-padded, empty when unknown.
  std::array<char, kShortNameCapacity> short_name{};
};

// ResourceUsage: CPU times in timebase units (read_timebase turns them into nanoseconds)
// and memory in bytes.
struct ResourceUsage {
  std::uint64_t user_time = 0;
  std::uint64_t system_time = 0;
  // child_user_time, child_system_time: CPU of the children that ended and were waited for.
  std::uint64_t child_user_time = 0;
  std::uint64_t child_system_time = 0;
  // footprint_bytes: memory only this process holds (anonymous resident plus swapped).
  std::uint64_t footprint_bytes = 0;
  std::uint64_t resident_bytes = 0;
};

// Timebase: the fraction numer / denom that turns a timebase unit into nanoseconds.
struct Timebase {
  std::uint32_t numer = 0;
  std::uint32_t denom = 0;
};

// PidList: which processes list_pids selects; the values are the system's own codes.
enum class PidList : std::uint32_t {
  // argument: terminal device number; kNoTerminal as 32 bits selects no process, since a
  // process without a controlling terminal is attached to no device.
  kByTerminal = 3,
  kByParent = 6,  // argument: parent pid as 32 bits
};

// read_process_record fills `record` for `pid`; false when there is no such process or its
// record cannot be read.
bool read_process_record(std::int32_t pid, ProcessRecord& record) noexcept;

// read_executable_path writes the full path of `pid`'s executable into `path`, NUL
// terminated, and returns its length in bytes; 0 or less when it cannot be read. The path
// of a file removed since it was started is the path it had, with no removal marker.
int read_executable_path(std::int32_t pid, std::array<char, kPathCapacity>& path) noexcept;

// read_resource_usage fills `usage` for `pid`; false when there is no such process or its
// usage cannot be read.
bool read_resource_usage(std::int32_t pid, ResourceUsage& usage) noexcept;

// list_pids writes the pids that `list` selects for `argument` into `pids`, one signed
// 32-bit pid per 4 bytes and at most `capacity_bytes`, and returns the bytes written.
// With `pids` null it writes nothing and returns the bytes the list may need. A negative
// result is a failure.
int list_pids(PidList list, std::uint32_t argument, std::int32_t* pids, std::size_t capacity_bytes) noexcept;

// read_timebase fills `timebase`; the result is 0 on success.
int read_timebase(Timebase& timebase) noexcept;

}  // namespace pidscope::proc
