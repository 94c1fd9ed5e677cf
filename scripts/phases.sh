# shellcheck shell=bash
# Sourced by scripts/test and .ci/run.
#   phase NAME COMMAND...   runs the command and prints how long it took, one line at its end
# With VL_PHASE_LOG set, each phase line is added to that file too, so the caller can print
# them all again at the end. A command's failure ends the script.

phase() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  phase_done "$name" $((SECONDS - start))
}

phase_done() { # name, seconds
  local line
  line=$(printf '== phase %-16s %3d:%02d' "$1" $(($2 / 60)) $(($2 % 60)))
  echo "$line"
  if [ -n "${VL_PHASE_LOG:-}" ]; then echo "$line" >>"$VL_PHASE_LOG"; fi
}
