#!/usr/bin/env bash
# Recording stand-in for a macOS tool. Installed (by install.sh) as
# <toolroot>/bin/launchctl, <toolroot>/usr/bin/sw_vers, ...; it
#   1. appends one line per call to the call log: the tool name and every
#      argument, separated by tabs, with \ tab newline CR written as
#      \\ \t \n \r (so any argument survives);
#   2. prints the canned output of the most specific fixture
#      <tool>.<arg1>.<arg2>... (then shorter, then <tool>) found in
#      <toolroot>/.fakemac/fixtures: .out to stdout, .err to stderr, .rc
#      as the exit status (default 0).
# The call log is $FAKEMAC_LOG when set, else <toolroot>/.fakemac/calls.log.
set -u

tool=${0##*/}

state=""
# Empty when the tool's own folder is gone (a test's root removed while a
# call ran): then there is nothing above it to find, and no loop either.
d=$(cd "$(dirname "$0")" 2>/dev/null && pwd)
while [ -n "$d" ]; do
  if [ -d "$d/.fakemac" ]; then state=$d/.fakemac; break; fi
  [ "$d" = / ] && break
  d=$(dirname "$d")
done
if [ -z "$state" ]; then
  echo "fakemac: no .fakemac folder above $0" >&2
  exit 127
fi
log=${FAKEMAC_LOG:-$state/calls.log}

esc() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//$'\t'/\\t}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  printf '%s' "$s"
}

line=$(esc "$tool")
for a in "$@"; do line+=$'\t'$(esc "$a"); done

# Tools that take a script on stdin (scutil) keep it beside the log.
stdin_file=""
if [ -f "$state/stdin-tools" ] && grep -qx -- "$tool" "$state/stdin-tools" && [ ! -t 0 ]; then
  stdin_file=$(mktemp "$state/stdin.XXXXXX")
  cat > "$stdin_file"
fi

{
  flock 9
  n=$(($(wc -l < "$log") + 1))
  printf '%s\n' "$line" >&9
  if [ -n "$stdin_file" ]; then
    mkdir -p "$state/stdin"
    mv "$stdin_file" "$state/stdin/$n"
  fi
} 9>>"$log"

fx=$state/fixtures
stem=$fx/$tool
cand=$fx/$tool
for a in "$@"; do
  case $a in "" | */*) break ;; esac
  cand+=.$a
  if [ -e "$cand.out" ] || [ -e "$cand.err" ] || [ -e "$cand.rc" ]; then stem=$cand; fi
done

[ -f "$stem.out" ] && cat "$stem.out"
[ -f "$stem.err" ] && cat "$stem.err" >&2
rc=0
if [ -f "$stem.rc" ]; then rc=$(tr -dc 0-9 < "$stem.rc"); fi

# sudo and su listed in <state>/passthrough run the wrapped command after
# recording, for tests that need its real effect.
if [ -f "$state/passthrough" ] && grep -qx -- "$tool" "$state/passthrough"; then
  case $tool in
    sudo)
      while [ $# -gt 0 ]; do
        case $1 in
          -u | -g) shift 2 ;;
          --) shift; break ;;
          -*) shift ;;
          *) break ;;
        esac
      done
      exec "$@"
      ;;
    su)
      while [ $# -gt 0 ] && [ "$1" != -c ]; do shift; done
      [ $# -ge 2 ] && exec /bin/bash -c "$2"
      ;;
  esac
fi
exit "${rc:-0}"
