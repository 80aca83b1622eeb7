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

# Runs often and on busy machines: only flock (and cat for canned output) are
# programs; everything else is the shell's own.

# True when the file lists the tool on a line of its own.
listed() {
  local l
  [ -f "$1" ] || return 1
  while IFS= read -r l || [ -n "$l" ]; do
    [ "$l" = "$tool" ] && return 0
  done < "$1"
  return 1
}

state=""
# Empty when the tool's own folder is gone (a test's root removed while a
# call ran): then there is nothing above it to find, and no loop either.
d=${0%/*}
[ "$d" = "$0" ] && d=.
[[ $d == /* ]] || d=$PWD/$d
[ -d "$d" ] || d=""
while [ -n "$d" ]; do
  if [ -d "$d/.fakemac" ]; then state=$d/.fakemac; break; fi
  d=${d%/*}
done
[ -z "$state" ] && [ -d /.fakemac ] && state=/.fakemac
if [ -z "$state" ]; then
  echo "fakemac: no .fakemac folder above $0" >&2
  exit 127
fi
log=${FAKEMAC_LOG:-$state/calls.log}

# Sets `escaped` to the text with \ tab newline CR written as \\ \t \n \r.
esc() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//$'\t'/\\t}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  escaped=$s
}

esc "$tool"
line=$escaped
for a in "$@"; do
  esc "$a"
  line+=$'\t'$escaped
done

# Tools that take a script on stdin (scutil) keep it beside the log, named
# by the number of the call's line in the log.
stdin_text=""
has_stdin=0
if listed "$state/stdin-tools" && [ ! -t 0 ]; then
  IFS= read -r -d '' stdin_text || true
  has_stdin=1
fi

{
  flock 9
  if [ "$has_stdin" = 1 ]; then
    n=1
    while IFS= read -r _; do n=$((n + 1)); done < "$log"
    [ -d "$state/stdin" ] || mkdir "$state/stdin"
    printf '%s' "$stdin_text" > "$state/stdin/$n"
  fi
  printf '%s\n' "$line" >&9
} 9>>"$log"

fx=$state/fixtures
stem=$fx/$tool
cand=$fx/$tool
for a in "$@"; do
  case $a in "" | */*) break ;; esac
  cand+=.$a
  if [ -e "$cand.out" ] || [ -e "$cand.err" ] || [ -e "$cand.rc" ]; then stem=$cand; fi
done

[ -s "$stem.out" ] && cat "$stem.out"
[ -s "$stem.err" ] && cat "$stem.err" >&2
rc=0
if [ -f "$stem.rc" ]; then
  read -r rc < "$stem.rc" || true
  rc=${rc//[^0-9]/}
fi

# sudo and su listed in <state>/passthrough run the wrapped command after
# recording, for tests that need its real effect.
if listed "$state/passthrough"; then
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
