// darwin.cpp: pidscope, the Node-API module that gives JavaScript five synchronous
// functions over the process layer of proc.hpp: timebase, info, usage, childPids and
// terminalPids.
//
// The module keeps no state: every call asks the system afresh and returns a new object,
// a new array or null. Nothing is ever thrown into JavaScript. Of the Node-API calls only
// the two that read the argument (napi_get_cb_info, napi_get_value_double) have their
// status tested; a failure there selects the function's fallback result. The Node-API
// functions are not linked in: the loader finds them in the host process.
#define NAPI_VERSION 8
#include <node_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "proc.hpp"

namespace {

namespace proc = pidscope::proc;

// read_number reads the call's first argument as a number; false when the call cannot be
// read, has no argument or its first argument is not a number. Further arguments are
// ignored and nothing is coerced.
bool read_number(napi_env env, napi_callback_info info, double& number) noexcept {
  size_t argc = 1;
  napi_value argv[1] = {nullptr};
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok) return false;
  if (argc < 1) return false;
  return napi_get_value_double(env, argv[0], &number) == napi_ok;
}

// to_pid truncates toward zero to a signed 32-bit pid; NaN, the infinities and numbers
// whose truncation falls outside the 32-bit range give INT32_MIN, which names no process.
std::int32_t to_pid(double number) noexcept {
  double whole = std::trunc(number);
  if (!(whole >= -2147483648.0 && whole <= 2147483647.0)) return INT32_MIN;
  return static_cast<std::int32_t>(whole);
}

// to_list_argument truncates toward zero to a signed 64-bit integer (NaN, the infinities
// and numbers outside the range give INT64_MIN) and keeps its low 32 bits, so -1 becomes
// 4294967295 and NaN becomes 0.
std::uint32_t to_list_argument(double number) noexcept {
  double whole = std::trunc(number);
  std::int64_t wide = INT64_MIN;
  if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0) {
    wide = static_cast<std::int64_t>(whole);
  }
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide));
}

napi_value null_value(napi_env env) noexcept {
  napi_value result = nullptr;
  napi_get_null(env, &result);
  return result;
}

void set_double(napi_env env, napi_value object, const char* name, double value) noexcept {
  napi_value number = nullptr;
  napi_create_double(env, value, &number);
  napi_set_named_property(env, object, name, number);
}

// executable_name is the last path component of `pid`'s executable, else the record's
// short command name, else null.
napi_value executable_name(napi_env env, std::int32_t pid, const proc::ProcessRecord& record) noexcept {
  napi_value name = nullptr;
  std::array<char, proc::kPathCapacity> path{};
  if (proc::read_executable_path(pid, path) > 0) {
    std::string_view full(path.data(), ::strnlen(path.data(), path.size()));
    std::size_t slash = full.rfind('/');
    std::string_view last = slash == std::string_view::npos ? full : full.substr(slash + 1);
    napi_create_string_utf8(env, last.data(), last.size(), &name);
    return name;
  }
  if (record.short_name[0] != '\0') {
    std::size_t length = ::strnlen(record.short_name.data(), record.short_name.size());
    napi_create_string_utf8(env, record.short_name.data(), length, &name);
    return name;
  }
  return null_value(env);
}

// ListPids returns a new array of the pids greater than 0 that the system lists for
// `list_type` and `argument`, in the system's order and without gaps.
napi_value ListPids(napi_env env, std::uint32_t list_type, std::uint32_t argument) noexcept {
  napi_value result = nullptr;
  napi_create_array(env, &result);
  auto list = static_cast<proc::PidList>(list_type);

  int needed = proc::list_pids(list, argument, nullptr, 0);
  if (needed <= 0) return result;
  // Room for the list as sized, whole pids only, plus 16 pids that may appear meanwhile.
  constexpr std::size_t kPidBytes = sizeof(std::int32_t);
  std::size_t capacity_bytes = static_cast<std::size_t>(needed) / kPidBytes * kPidBytes + 64;
  std::unique_ptr<std::int32_t[]> pids(new (std::nothrow) std::int32_t[capacity_bytes / kPidBytes]());
  if (!pids) return result;  // no memory: the empty array, nothing thrown

  int written = proc::list_pids(list, argument, pids.get(), capacity_bytes);
  std::size_t entries = written > 0 ? std::min(static_cast<std::size_t>(written), capacity_bytes) / kPidBytes : 0;
  std::uint32_t index = 0;
  for (std::size_t i = 0; i < entries; ++i) {
    if (pids[i] <= 0) continue;
    napi_value pid = nullptr;
    napi_create_int32(env, pids[i], &pid);
    napi_set_element(env, result, index++, pid);
  }
  return result;
}

napi_value Timebase(napi_env env, napi_callback_info) noexcept {
  proc::Timebase timebase;
  proc::read_timebase(timebase);
  napi_value result = nullptr;
  napi_create_object(env, &result);
  set_double(env, result, "numer", timebase.numer);
  set_double(env, result, "denom", timebase.denom);
  return result;
}

napi_value Info(napi_env env, napi_callback_info info) noexcept {
  double number = 0;
  if (!read_number(env, info, number)) return null_value(env);
  std::int32_t pid = to_pid(number);

  proc::ProcessRecord record;
  if (!proc::read_process_record(pid, record)) return null_value(env);

  napi_value result = nullptr;
  napi_create_object(env, &result);
  set_double(env, result, "parentPid", record.parent_pid);
  // Whole milliseconds: the microseconds are cut to milliseconds before they are added.
  set_double(
      env, result, "startedAtMs",
      static_cast<double>(record.started_seconds) * 1000.0 + static_cast<double>(record.started_microseconds / 1000));
  set_double(
      env, result, "terminal",
      record.terminal == proc::kNoTerminal ? -1.0 : static_cast<double>(static_cast<std::uint32_t>(record.terminal)));
  napi_set_named_property(env, result, "executableName", executable_name(env, pid, record));
  return result;
}

napi_value Usage(napi_env env, napi_callback_info info) noexcept {
  double number = 0;
  if (!read_number(env, info, number)) return null_value(env);
  std::int32_t pid = to_pid(number);

  proc::ResourceUsage usage;
  if (!proc::read_resource_usage(pid, usage)) return null_value(env);

  napi_value result = nullptr;
  napi_create_object(env, &result);
  set_double(env, result, "userTime", static_cast<double>(usage.user_time));
  set_double(env, result, "systemTime", static_cast<double>(usage.system_time));
  set_double(env, result, "exitedChildrenUserTime", static_cast<double>(usage.child_user_time));
  set_double(env, result, "exitedChildrenSystemTime", static_cast<double>(usage.child_system_time));
  set_double(env, result, "footprintBytes", static_cast<double>(usage.footprint_bytes));
  set_double(env, result, "residentBytes", static_cast<double>(usage.resident_bytes));
  return result;
}

napi_value ChildPids(napi_env env, napi_callback_info info) noexcept {
  double number = 0;
  if (!read_number(env, info, number)) number = 0;
  return ListPids(env, static_cast<std::uint32_t>(proc::PidList::kByParent), to_list_argument(number));
}

napi_value TerminalPids(napi_env env, napi_callback_info info) noexcept {
  napi_value empty = nullptr;
  napi_create_array(env, &empty);
  double number = 0;
  if (!read_number(env, info, number)) return empty;
  // -0 and NaN are not less than 0: both go on and name device 0.
  if (number < 0) return empty;
  return ListPids(env, static_cast<std::uint32_t>(proc::PidList::kByTerminal), to_list_argument(number));
}

void export_function(napi_env env, napi_value exports, const char* name, napi_callback callback) noexcept {
  napi_value function = nullptr;
  napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &function);
  napi_set_named_property(env, exports, name, function);
}

}  // namespace

extern "C" {

// node_api_module_get_api_version_v1 names the Node-API version the module is written
// against.
NAPI_MODULE_EXPORT std::int32_t node_api_module_get_api_version_v1(void) { return 8; }

// napi_register_module_v1 sets the five functions on `exports`, in this order, and
// returns `exports`.
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  export_function(env, exports, "timebase", Timebase);
  export_function(env, exports, "info", Info);
  export_function(env, exports, "usage", Usage);
  export_function(env, exports, "childPids", ChildPids);
  export_function(env, exports, "terminalPids", TerminalPids);
  return exports;
}

}  // extern "C"
