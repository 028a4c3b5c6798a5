#!/usr/bin/env bash
# libcxx_symbols_after.sh MACOS_VERSION PROGRAM CXX [CXX_FLAGS...]: fails when PROGRAM, linked
# against LLVM's libc++, imports a symbol of the C++ library that Apple's libc++ has only on
# macOS releases after MACOS_VERSION (or not at all): such a program would not load on
# that release.
#
# Which features Apple's libc++ dates, and to which release, is read at test time from
# libc++'s own availability header (<__availability>, found through CXX and CXX_FLAGS as
# the build found it): its Apple branch gives each feature macro
# (_LIBCPP_AVAILABILITY_<FEATURE>) a macOS release or marks it unavailable. The header
# does not say which symbols each feature brings, so the table below maps each feature to
# the library symbols (demangled) it covers. A feature that the header dates after
# MACOS_VERSION and the table lacks fails the check, so that a newer libc++ cannot add one
# unnoticed. Floating-point from_chars is checked always: libc++ 16 has none, and Apple's
# offers it only on its newest releases.
set -euo pipefail
version=$1
program=$2
shift 2
cxx=("$@")

declare -A symbols=(
  [BAD_OPTIONAL_ACCESS]='bad_optional_access'
  [BAD_VARIANT_ACCESS]='bad_variant_access'
  [BAD_ANY_CAST]='bad_any_cast'
  [FILESYSTEM]='std::__1::__fs::filesystem::'
  [FILESYSTEM_PUSH]='std::__1::__fs::filesystem::'
  [TO_CHARS_FLOATING_POINT]='std::__1::to_chars\(char\*, char\*, (float|double|long double)'
  [SYNC]='std::__1::(__cxx_atomic_notify_(one|all)|__cxx_atomic_wait|__libcpp_atomic_wait|__libcpp_atomic_monitor|__(construct|destroy|arrive)_barrier_algorithm_base)'
  [FORMAT]='std::__1::(format_error|__format::|__vformat)'
  [SHARED_MUTEX]='std::__1::shared_(timed_)?mutex'
  [UNCAUGHT_EXCEPTIONS]='std::uncaught_exceptions'
  [SIZED_NEW_DELETE]='operator delete(\[\])?\(void\*, unsigned long'
)
always_checked='std::__1::(from_chars\(char const\*, char const\*, (float|double|long double)|__from_chars_floating_point)'

header=$(echo '#include <__availability>' | "${cxx[@]}" -x c++ -E - 2>/dev/null |
  grep -m1 -oE '"[^"]*/__availability"' | tr -d '"' || true)
if [ -z "$header" ] || [ ! -f "$header" ]; then
  echo "libcxx_symbols_after: no <__availability> through ${cxx[*]} (not libc++?)" >&2
  exit 1
fi

# Apple's branch of the header, continuation lines joined: one "#define NAME BODY" a line.
defines=$(awk '/^#elif defined\(__APPLE__\)/ {on = 1; next} on && /^#(else|endif)/ {exit} on {print}' "$header" |
  sed -e ':a' -e '/\\$/N; s/\\\n//; ta' | grep -E '^#[[:space:]]*define[[:space:]]+_LIBCPP_AVAILABILITY_' |
  grep -v '_DISABLE_FTM_' || true)
if [ -z "$defines" ]; then
  echo "libcxx_symbols_after: no Apple availability macros in $header" >&2
  exit 1
fi

# introduced NAME: the macOS release that introduced feature NAME, "never" when Apple marks
# it unavailable, "always" when no macOS release is named (iOS-only markup, POP pragmas).
introduced() {
  local body
  body=$(sed -nE "s/^#[[:space:]]*define[[:space:]]+_LIBCPP_AVAILABILITY_$1[[:space:]]+(.*)$/\1/p" <<<"$defines" | head -1)
  if grep -q 'unavailable' <<<"$body"; then echo never; return; fi
  local v
  v=$(grep -oE 'macos,strict,introduced=[0-9.]+' <<<"$body" | head -1 | cut -d= -f2 || true)
  if [ -n "$v" ]; then echo "$v"; return; fi
  local alias
  alias=$(grep -oE '^[[:space:]]*_LIBCPP_AVAILABILITY_[A-Z_]+[[:space:]]*$' <<<"$body" | tr -d '[:space:]' || true)
  if [ -n "$alias" ]; then introduced "${alias#_LIBCPP_AVAILABILITY_}"; return; fi
  echo always
}

imports=$(nm -D --undefined-only "$program" | awk '{print $2}' | c++filt)
if ! grep -q 'std::__1::' <<<"$imports"; then
  echo "libcxx_symbols_after: $program imports nothing of libc++ (not linked against it?)" >&2
  exit 1
fi

status=0
checked=()
for name in $(sed -nE 's/^#[[:space:]]*define[[:space:]]+_LIBCPP_AVAILABILITY_([A-Z_]+).*/\1/p' <<<"$defines" | sort -u); do
  since=$(introduced "$name")
  case $since in
    always) continue ;;
    never) ;;
    *) if [ "$(printf '%s\n%s\n' "$since" "$version" | sort -V | tail -1)" = "$version" ]; then continue; fi ;;
  esac
  pattern=${symbols[$name]:-}
  if [ -z "$pattern" ]; then
    echo "libcxx_symbols_after: $header dates _LIBCPP_AVAILABILITY_$name to macOS $since; name its symbols in $0" >&2
    status=1
    continue
  fi
  checked+=("$name($since)")
  if found=$(grep -E "$pattern" <<<"$imports"); then
    if [ "$since" = never ]; then when="on no macOS release"; else when="only from macOS $since on"; fi
    echo "libcxx_symbols_after: $program imports what Apple's libc++ has $when ($name):" >&2
    echo "$found" | sed 's/^/  /' >&2
    status=1
  fi
done
if found=$(grep -E "$always_checked" <<<"$imports"); then
  echo "libcxx_symbols_after: $program imports floating-point from_chars:" >&2
  echo "$found" | sed 's/^/  /' >&2
  status=1
fi
echo "libcxx_symbols_after: checked against macOS $version: ${checked[*]} and floating-point from_chars"
exit "$status"
