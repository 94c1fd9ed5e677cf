# shellcheck shell=bash
# Sourced by scripts/test and .ci/run.
#   phase NAME COMMAND...   runs the command and prints how long it took, one line at its end,
#                           with the CPU time its processes used (more than the time means it
#                           kept more than one core busy)
# With VL_PHASE_LOG set, each phase line is added to that file too, so the caller can print
# them all again at the end. A command's failure ends the script.

# CPU seconds, user and system, of this shell's children that have ended and been waited for.
children_cpu() {
  local stat
  read -ra stat </proc/$$/stat
  echo $(((stat[15] + stat[16]) / $(getconf CLK_TCK)))
}

phase() {
  local name=$1 start=$SECONDS cpu
  cpu=$(children_cpu)
  shift
  "$@"
  phase_done "$name" $((SECONDS - start)) $(($(children_cpu) - cpu))
}

phase_done() { # name, seconds[, CPU seconds]
  local line
  line=$(printf '== phase %-16s %3d:%02d' "$1" $(($2 / 60)) $(($2 % 60)))
  if [ -n "${3:-}" ]; then line+=$(printf '  cpu %3d:%02d' $(($3 / 60)) $(($3 % 60))); fi
  echo "$line"
  if [ -n "${VL_PHASE_LOG:-}" ]; then echo "$line" >>"$VL_PHASE_LOG"; fi
}
