# shellcheck shell=bash
# Waiting helpers shared by the topology, demo and benchmark scripts
# (sourced, not run).

# Bounded wait: runs "$@" every 0.1 s until it succeeds or $1 tenths pass.
wait_for() {
  local tenths=$1 i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# True while process $1 runs; an exited child that was not collected yet
# (a zombie) does not count, which kill -0 would miss.
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}
