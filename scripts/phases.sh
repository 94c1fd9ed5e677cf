# shellcheck shell=bash
# Sourced by scripts/test and .ci/run.
#   phase NAME COMMAND...       runs the command and prints how long it took, one line at its
#                               end, with the CPU time its processes used (more than the time
#                               means it kept more than one core busy)
#   background NAME COMMAND...  the same, beside what follows: its output waits in a log
#   await NAME                  waits for that phase, then prints its output and its line; fails
#                               as the phase did
# With VL_PHASE_LOG set, each phase line is added to that file too, so the caller can print
# them all again at the end. A command's failure ends the script, and with it any phase still
# running in the background.

# CPU ticks, user and system, of this (sub)shell's children that have ended and been waited
# for, into the variable named; read here, as a command substitution would be a shell of its own.
children_ticks() {
  local stat
  read -ra stat </proc/"$BASHPID"/stat
  printf -v "$1" %d $((stat[15] + stat[16]))
}

phase() {
  local name=$1 start=$SECONDS before after
  shift
  children_ticks before
  "$@"
  children_ticks after
  phase_done "$name" $((SECONDS - start)) $(((after - before) / $(getconf CLK_TCK)))
}

phase_done() { # name, seconds[, CPU seconds]
  local line
  line=$(printf '== phase %-16s %3d:%02d' "$1" $(($2 / 60)) $(($2 % 60)))
  if [ -n "${3:-}" ]; then line+=$(printf '  cpu %3d:%02d' $(($3 / 60)) $(($3 % 60))); fi
  echo "$line"
  if [ -n "${VL_PHASE_LOG:-}" ]; then echo "$line" >>"$VL_PHASE_LOG"; fi
}

declare -A vl_background_pid vl_background_log
background() {
  local name=$1 log
  shift
  log=$(mktemp /tmp/vl-phase-XXXXXX)
  # Its own process group, so that an early end of the script can end all of it.
  set -m
  (phase "$name" "$@") >"$log" 2>&1 </dev/null &
  set +m
  vl_background_pid[$name]=$!
  vl_background_log[$name]=$log
  # A script with an EXIT trap of its own calls end_background from it.
  [ -n "$(trap -p EXIT)" ] || trap end_background EXIT
}

await() {
  local name=$1 rc=0
  wait "${vl_background_pid[$name]}" || rc=$?
  cat "${vl_background_log[$name]}"
  rm -f "${vl_background_log[$name]}"
  unset "vl_background_pid[$name]" "vl_background_log[$name]"
  return $rc
}

end_background() {
  local name
  for name in "${!vl_background_pid[@]}"; do
    kill -- -"${vl_background_pid[$name]}" 2>/dev/null || true
    rm -f "${vl_background_log[$name]}"
  done
}
