# Sourced by the scripts that build: the compiler cache, and what a person sees of long steps.

# A compiler cache, when there is one, spares rebuilding what did not change. Paths are taken
# relative to ROOT and the build folder is left out of the key, so that another build folder or
# another clone of the same sources (CI's) finds what this one compiled. The sloppiness lets it
# keep the precompiled headers and the sources compiled with them.
use_ccache() {
  local root=$1
  if command -v ccache >/dev/null && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
    export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
  fi
}

minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# How far the step writing LOG has come, from the last mark it wrote: a build's steps, ctest's
# tests or pytest's share; nothing when it wrote none.
progress_of() {
  local mark
  mark=$(tail -c 4096 "$1" 2>/dev/null | tr '\r' '\n' |
    grep -aoE '^ *\[[0-9]+/[0-9]+\] |^ *[0-9]+/[0-9]+ Test|\[ *[0-9]+%\]$' | tail -n 1)
  mark=${mark#"${mark%%[! ]*}"}
  case $mark in
    \[*) mark=${mark#[}; mark=${mark%%]*}
      case $mark in *%) printf '%s' "${mark// /}" ;; *) printf '%s steps' "$mark" ;; esac ;;
    *Test) mark=${mark%Test}; printf '%s tests' "${mark// /}" ;;
  esac
}

# watch_steps DIR START: until killed, says what the steps running now have done. A step is running
# while DIR/NAME.log exists and DIR/NAME.result does not. On a terminal it keeps one line up to
# date; elsewhere it writes a line every PROGRESS_SECONDS (default 30).
watch_steps() {
  local dir=$1 start=$2 every=${PROGRESS_SECONDS:-30} last=$SECONDS tty=0 log name done_ text width
  [ -t 1 ] && tty=1
  while sleep 1; do
    text=""
    for log in "$dir"/*.log; do
      [ -e "$log" ] || continue
      name=$(basename "$log" .log)
      [ -e "$dir/$name.result" ] && continue
      done_=$(progress_of "$log")
      text+="${text:+, }$name${done_:+ $done_}"
    done
    [ -n "$text" ] || continue
    text="running: $text ($(minutes $((SECONDS - start))) in all)"
    if [ "$tty" = 1 ]; then
      width=$(tput cols 2>/dev/null || echo 80)
      printf '\r\033[K%s' "${text:0:$((width - 1))}"
    elif ((SECONDS - last >= every)); then
      echo "$text"
      last=$SECONDS
    fi
  done
}

# say TEXT: a line of its own, over the progress line on a terminal.
say() {
  [ -t 1 ] && printf '\r\033[K'
  echo "$@"
}

# Starts and stops the watcher; stop_watching clears its line.
start_watching() {
  watch_steps "$@" &
  watcher=$!
}
stop_watching() {
  [ -n "${watcher:-}" ] || return 0
  # The group's own stderr too: bash may say of a watcher it has already reaped that it has no record of it.
  { kill "$watcher" || true; wait "$watcher" || true; } 2>/dev/null
  watcher=
  [ -t 1 ] && printf '\r\033[K'
  return 0
}

# step NAME COMMAND...: runs COMMAND with its output in $logs/NAME.log and its verdict and time in
# NAME.result; says so in one line when it ends. With STEP_SHOWN=NAME its output is also shown as
# it comes (the set-up's, which says what it does while it does it).
step() {
  local name=$1 started=$SECONDS verdict
  shift
  if [ "${STEP_SHOWN:-}" = "$name" ]; then
    if "$@" 2>&1 | tee "$logs/$name.log"; then verdict=PASS; else verdict=FAIL; fi
  elif "$@" >"$logs/$name.log" 2>&1; then verdict=PASS; else verdict=FAIL; fi
  echo "$verdict $((SECONDS - started))" >"$logs/$name.result"
  say "$name: $verdict ($(minutes $((SECONDS - started))))"
  [ "$verdict" = PASS ]
}
