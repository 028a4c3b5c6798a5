#!/usr/bin/env bash
# no_linux_only_calls.sh PROGRAM SRC_DIR: the promise of quicdial's portable build, checked
# on what was built. Fails when PROGRAM imports a function that only Linux has (futexes
# would come through syscall(2)), or when a source under SRC_DIR outside src/platform names
# a Linux-only call, flag or header: those belong to platform/platform_linux.cpp alone.
set -euo pipefail
program=$1
src=$2
status=0

linux_only_functions='^(syscall|pwritev2|preadv2|epoll_[a-z_0-9]*|eventfd[a-z_]*|timerfd_[a-z]*|signalfd|inotify_[a-z_0-9]*|recvmmsg|sendmmsg|pipe2|accept4|dup3|splice|vmsplice|tee|sendfile[0-9]*|getrandom|memfd_create|prctl|sched_[gs]etaffinity|pidfd_[a-z_]*|futex[a-z_]*)$'
imports=$(nm -D --undefined-only "$program" | awk '{print $2}' | sed 's/@.*//')
if [ -z "$imports" ]; then
  echo "no_linux_only_calls: no imports read from $program" >&2
  exit 1
fi
if found=$(grep -E "$linux_only_functions" <<<"$imports"); then
  echo "no_linux_only_calls: $program imports Linux-only functions:" $found >&2
  status=1
fi

linux_only_names='linux/|sys/syscall\.h|SYS_futex|pwritev2|RWF_NOWAIT|SOCK_NONBLOCK|SOCK_CLOEXEC|RECVERR|MSG_ERRQUEUE|MTU_DISCOVER|PMTUDISC|UDP_GRO|UDP_SEGMENT|MSG_NOSIGNAL|SOL_UDP'
if found=$(grep -rnE "$linux_only_names" "$src" --include='*.cpp' --include='*.hpp' | grep -v "^$src/platform/"); then
  echo "no_linux_only_calls: Linux-only names outside $src/platform:" >&2
  echo "$found" >&2
  status=1
fi
exit "$status"
