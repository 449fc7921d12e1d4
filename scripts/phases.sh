# Times the phases of a test run (set-up, build, servers, CTest, Vitest, end-to-end) and prints
# them together when the run ends, so that a slow phase shows in the tail of every log.
# Sourced by scripts/test and .ci/run. Each phase appends "name seconds exit-code" to the file
# $QUELT_PHASES; whoever made that file prints the summary.

# Makes the phase file unless a caller already did; returns 0 when this shell owns it.
phases_begin() {
  if [ -n "${QUELT_PHASES:-}" ]; then return 1; fi
  QUELT_PHASES=$(mktemp "${TMPDIR:-/tmp}/quelt-phases.XXXXXX")
  export QUELT_PHASES
}

# phase NAME COMMAND...: runs the command, records how long it took, returns its status.
phase() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  printf '%s %d %d\n' "$name" "$((SECONDS - start))" "$rc" >>"$QUELT_PHASES"
  return "$rc"
}

# Prints one line per phase and the total, then removes the file.
phases_report() {
  [ -s "${QUELT_PHASES:-}" ] || return 0
  local name secs rc total=0
  echo "phases:"
  while read -r name secs rc; do
    total=$((total + secs))
    printf '  %-10s %3d min %02d s%s\n' "$name" "$((secs / 60))" "$((secs % 60))" "$([ "$rc" = 0 ] || echo "  (failed, exit $rc)")"
  done <"$QUELT_PHASES"
  printf '  %-10s %3d min %02d s\n' "in all" "$((total / 60))" "$((total % 60))"
  rm -f "$QUELT_PHASES"
}
