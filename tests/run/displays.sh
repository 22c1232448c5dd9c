#!/usr/bin/env bash
# displays.sh MARLIX FIXTURE RIG [SOURCE]: the runs a user's surroundings give, one row each: WAYLAND_DISPLAY,
# WAYLAND_SOCKET, DISPLAY and XDG_RUNTIME_DIR each unset, naming nothing, a stale socket, a socket that takes the
# connection and never speaks, a live headless weston and a live Xvfb (also over TCP); a user's QT_QPA_PLATFORM
# that cannot start; a Wayland server without wl_compositor; a compositor with a monitor and an X server that is
# no Xvfb (both somebody watches). Without SOURCE the program runs with /O:close; with SOURCE,
# SOURCE/scripts/run.sh runs without arguments (and once more under xvfb-run with a rig the driver refuses). Every
# run is bounded by a kill timer, must end by itself with exit code 0 (the refused rig: 1) and give the live
# configuration report on stdout once; stderr must say what became of the display. On a display somebody watches
# run.sh opens the dialog, which waits for that somebody: stopped by the kill timer, it must not have made the
# /O:close run. Prints the table of what each run did.
set -u
marlix=$1
fixture=$2
rig=$3
source_dir=${4:-}

for tool in weston Xvfb xvfb-run; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/setup.sh installs it)"; exit 1; }
done

dir=$(mktemp -d)
chmod 700 "$dir"
pids=()
x_files=()
cleanup()
{
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    settle not_running "$p" || kill -9 "$p" 2>/dev/null
  done
  for p in "${x_files[@]}"; do rm -f "$p"; done
  rm -rf "$dir"
}
trap cleanup EXIT
not_running()
{
  ! kill -0 "$1" 2>/dev/null || [ "$(ps -o stat= -p "$1")" = Z ]
}

# Waits (bounded) until the check reads true.
settle()
{
  local i
  for ((i = 0; i < 100; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# A headless weston in its own runtime folder (mode 0700, as the client library wants it).
wl=$dir/wl
mkdir -m 700 "$wl"
XDG_RUNTIME_DIR=$wl weston --backend=headless-backend.so --socket=wl-live --idle-time=0 >"$dir/weston.log" 2>&1 &
pids+=($!)
settle test -S "$wl/wl-live" || { echo "FAIL: weston did not start"; cat "$dir/weston.log"; exit 1; }

# Two Xvfb servers: one as usual, one reachable only on its abstract socket (its socket file removed, as in a
# container that does not share the temporary folder). That one must not reset when its last client goes: a reset
# makes the socket file again, over the abstract socket.
x_number=
start_xvfb()
{
  local name=$1
  local fifo=$dir/xnum.$name
  shift
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1366x768x24 "$@" 3>"$fifo" >"$dir/xvfb.$name.log" 2>&1 &
  pids+=($!)
  settle test -s "$fifo" || { echo "FAIL: Xvfb did not start"; cat "$dir/xvfb.$name.log"; exit 1; }
  x_number=$(tr -d ' \n' <"$fifo")
}
start_xvfb a
xn=$x_number
start_xvfb b -noreset
xa=$x_number
rm -f "/tmp/.X11-unix/X$xa"
# One on TCP too, as CI containers use it: DISPLAY=localhost:N is that Xvfb's, nobody's.
start_xvfb c -listen tcp
xt=$x_number
# Display numbers no server has: for the stale and the silent X socket, and for the X server that is no Xvfb.
free_number()
{
  local n
  for ((n = $1; n < 9000; n++)); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ] && ! grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix; then
      echo "$n"
      return
    fi
  done
}
free=$(free_number $((7300 + $$ % 500)))
[ -n "$free" ] || { echo "FAIL: no free X display number"; exit 1; }
other=$(free_number $((free + 1)))
[ -n "$other" ] || { echo "FAIL: no free X display number"; exit 1; }
x_files+=("/tmp/.X11-unix/X$free" "/tmp/.X11-unix/X$other")
mkdir -p "$dir/rt-stale" "$dir/rt-silent" "$dir/state"
chmod 700 "$dir/rt-stale" "$dir/rt-silent"

offscreen='cannot be reached; the dialog runs offscreen'
# Under LeakSanitizer: leaks inside Qt and the window system's libraries are theirs.
lsan="suppressions=$(cd "$(dirname "$0")/../afx" && pwd)/lsan.supp:print_suppressions=0"
# name | fixture set-up | environment | the program's verdict | a part of stderr ("-": none of the offscreen line)
rows=(
  "nothing set|||unwatched offscreen|-"
  "WAYLAND_DISPLAY naming nothing||WAYLAND_DISPLAY=$dir/none|unwatched offscreen|the display \"$dir/none\" $offscreen"
  "WAYLAND_DISPLAY stale socket|--stale $dir/wl-stale|WAYLAND_DISPLAY=$dir/wl-stale|unwatched offscreen|$offscreen"
  "WAYLAND_DISPLAY silent socket|--silent $dir/wl-silent|WAYLAND_DISPLAY=$dir/wl-silent|unwatched offscreen|$offscreen"
  "WAYLAND_DISPLAY live weston||WAYLAND_DISPLAY=$wl/wl-live|unwatched wayland|-"
  "WAYLAND_DISPLAY live Xvfb's socket||WAYLAND_DISPLAY=/tmp/.X11-unix/X$xn|unwatched offscreen|$offscreen"
  "WAYLAND_SOCKET no such fd||WAYLAND_SOCKET=987|unwatched offscreen|the display \"WAYLAND_SOCKET=987\" $offscreen"
  "WAYLAND_SOCKET stale|--wayland-socket stale||unwatched offscreen|$offscreen"
  "WAYLAND_SOCKET silent|--wayland-socket silent||unwatched offscreen|$offscreen"
  "WAYLAND_SOCKET live weston|--wayland-socket $wl/wl-live||unwatched wayland|-"
  "WAYLAND_SOCKET live Xvfb|--wayland-socket /tmp/.X11-unix/X$xn||unwatched offscreen|$offscreen"
  "DISPLAY naming nothing||DISPLAY=:$free|unwatched offscreen|the display \":$free\" $offscreen"
  "DISPLAY stale socket file|--stale /tmp/.X11-unix/X$free|DISPLAY=:$free|unwatched offscreen|$offscreen"
  "DISPLAY silent abstract socket|--silent @/tmp/.X11-unix/X$free|DISPLAY=:$free|unwatched offscreen|$offscreen"
  "DISPLAY live weston's socket||DISPLAY=$wl/wl-live:0|unwatched offscreen|$offscreen"
  "DISPLAY live Xvfb||DISPLAY=:$xn|unwatched xcb|-"
  "DISPLAY live Xvfb, abstract socket only||DISPLAY=:$xa|unwatched xcb|-"
  "XDG_RUNTIME_DIR unset||WAYLAND_DISPLAY=wayland-0|unwatched offscreen|the display \"wayland-0\" $offscreen"
  "XDG_RUNTIME_DIR naming nothing||XDG_RUNTIME_DIR=$dir/none WAYLAND_DISPLAY=wayland-0|unwatched offscreen|$offscreen"
  "XDG_RUNTIME_DIR stale socket|--stale $dir/rt-stale/wayland-0|XDG_RUNTIME_DIR=$dir/rt-stale WAYLAND_DISPLAY=wayland-0|unwatched offscreen|$offscreen"
  "XDG_RUNTIME_DIR silent socket|--silent $dir/rt-silent/wayland-0|XDG_RUNTIME_DIR=$dir/rt-silent WAYLAND_DISPLAY=wayland-0|unwatched offscreen|$offscreen"
  "XDG_RUNTIME_DIR live weston||XDG_RUNTIME_DIR=$wl WAYLAND_DISPLAY=wl-live|unwatched wayland|-"
  "XDG_RUNTIME_DIR unset, none can be made, live Xvfb||TMPDIR=/proc DISPLAY=:$xn|unwatched xcb|-"
  "WAYLAND_DISPLAY silent, DISPLAY live Xvfb|--silent $dir/wl-silent|WAYLAND_DISPLAY=$dir/wl-silent DISPLAY=:$xn|unwatched xcb|-"
  "WAYLAND_SOCKET stale, WAYLAND_DISPLAY live weston|--wayland-socket stale|WAYLAND_DISPLAY=$wl/wl-live|unwatched wayland|-"
  "DISPLAY=localhost:N, a TCP Xvfb||DISPLAY=localhost:$xt|unwatched xcb|-"
  "QT_QPA_PLATFORM=xcb, no display||QT_QPA_PLATFORM=xcb|unwatched offscreen|the display \"QT_QPA_PLATFORM=xcb\" $offscreen"
  "QT_QPA_PLATFORM=wayland, no display||QT_QPA_PLATFORM=wayland|unwatched offscreen|the display \"QT_QPA_PLATFORM=wayland\" $offscreen"
  "QT_QPA_PLATFORM=eglfs, no display||QT_QPA_PLATFORM=eglfs|unwatched offscreen|the display \"QT_QPA_PLATFORM=eglfs\" $offscreen"
  "QT_QPA_PLATFORM=linuxfb, no display||QT_QPA_PLATFORM=linuxfb|unwatched offscreen|the display \"QT_QPA_PLATFORM=linuxfb\" $offscreen"
  "QT_QPA_PLATFORM=xcb, DISPLAY naming nothing||QT_QPA_PLATFORM=xcb DISPLAY=:$free|unwatched offscreen|the display \":$free\" $offscreen"
  "QT_QPA_PLATFORM=xcb, live Xvfb||QT_QPA_PLATFORM=xcb DISPLAY=:$xn|unwatched xcb|-"
  "QT_QPA_PLATFORM=xcb;offscreen, no display||QT_QPA_PLATFORM=xcb;offscreen|unwatched offscreen|$offscreen"
  "WAYLAND_DISPLAY without wl_compositor|--no-compositor $dir/wl-bare|WAYLAND_DISPLAY=$dir/wl-bare|unwatched offscreen|the display \"$dir/wl-bare\" $offscreen"
  "WAYLAND_DISPLAY weston showing a monitor|--monitor $dir/wl-mon,$wl/wl-live|WAYLAND_DISPLAY=$dir/wl-mon|watched wayland|-"
  "DISPLAY an X server that is no Xvfb|--proxy /tmp/.X11-unix/X$other,/tmp/.X11-unix/X$xn|DISPLAY=:$other|watched xcb|-"
  "DISPLAY=localhost:N, no Xvfb listens (as ssh's)|--proxy tcp:$((6000 + other)),tcp:$((6000 + xt))|DISPLAY=localhost:$other|watched xcb|-"
)

failed=0
fail()
{
  echo "FAIL: $row_name: $*"
  echo "--- stdout (end):"; tail -5 "$dir/out.txt"
  echo "--- stderr:"; cat "$dir/err.txt"
  failed=1
}

# run KIND SETUP ENV COMMAND...: COMMAND in the row's surroundings, bounded.
run()
{
  local setup=$1 vars=$2
  shift 2
  # shellcheck disable=SC2086
  ${exec_run:+exec} env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u XDG_RUNTIME_DIR -u QT_QPA_PLATFORM -u MARLIX_LOG_STDOUT \
    -u MARLIX_UNWATCHED -u MARLIX_QT_MESSAGES -u TMPDIR -u XAUTHORITY \
    timeout -k 5 "$bound" "$fixture" $setup -- \
    env MARLIX_RIG="$dir/rig.json" XDG_STATE_HOME="$dir/state" XDG_CONFIG_HOME="$dir/state" LSAN_OPTIONS="$lsan" $vars "$@"
}

# The stderr lines that say what became of the display, for the table: the program's, then run.sh's.
display_line()
{
  local line
  line=$(grep -m1 -E "cannot be reached|nobody can answer" "$1" | sed 's/^marlix: //' | cut -c1-100)
  grep -q "No display anybody watches: one run of the dialog with /O:close" "$1" && line="${line:--}; run.sh: the /O:close run"
  echo "${line:--}"
}

printf '%-50s | %-19s | %4s | %-6s | %s\n' "surroundings" "verdict" "exit" "report" "line on stderr"
cp "$rig" "$dir/rig.json"
for spec in "${rows[@]}"; do
  IFS='|' read -r row_name setup vars verdict_expected err_expected <<<"$spec"
  rm -f "/tmp/.X11-unix/X$free"
  bound=30
  verdict=$(run "$setup" "$vars MARLIX_DISPLAY_CHECK=1" "$marlix" 2>"$dir/err.txt")
  [ "$verdict" = "$verdict_expected" ] || fail "the verdict is \"$verdict\", not \"$verdict_expected\""
  rm -f "/tmp/.X11-unix/X$free"
  if [ -z "$source_dir" ]; then
    bound=60
    run "$setup" "$vars MARLIX_LOG_STDOUT=1" "$marlix" "/D:$dir/d/" "/O:close" >"$dir/out.txt" 2>"$dir/err.txt"
  elif [ "${verdict_expected%% *}" = watched ]; then
    # The dialog waits for the person who watches: once the log on stdout shows it ran (set-up and build checks
    # first, which a busy machine makes slow), it must still be waiting a while later; then it is stopped as by the
    # kill timer (SIGALRM is timeout's own).
    bound=240
    exec_run=1 run "$setup" "$vars MARLIX_LOG_STDOUT=1" bash "$source_dir/scripts/run.sh" >"$dir/out.txt" 2>"$dir/err.txt" &
    runner=$!
    while kill -0 "$runner" 2>/dev/null && ! grep -q "Desktop Configuration from:" "$dir/out.txt"; do sleep 0.2; done
    sleep 3
    kill -ALRM "$runner" 2>/dev/null
    wait "$runner"
  else
    bound=180
    run "$setup" "$vars" bash "$source_dir/scripts/run.sh" >"$dir/out.txt" 2>"$dir/err.txt"
  fi
  rc=$?
  reports=$(grep -c "Desktop Configuration from:" "$dir/out.txt")
  watched_script=
  [ -n "$source_dir" ] && [ "${verdict_expected%% *}" = watched ] && watched_script=1
  line=$(display_line "$dir/err.txt")
  [ -n "$watched_script" ] && [ "$rc" -eq 124 ] && line="$line; run.sh: the dialog waited, then was stopped"
  printf '%-50s | %-19s | %4s | %-6s | %s\n' "$row_name" "$verdict" "$rc" "$([ "$reports" -eq 1 ] && echo yes || echo "$reports")" \
    "$line"
  case $rc in
    0) [ -z "$watched_script" ] || fail "run.sh ended by itself: no dialog waited for the person who watches" ;;
    124 | 137) [ -n "$watched_script" ] || fail "still running after $bound s: killed" ;;
    *) fail "exit code $rc" ;;
  esac
  [ "$reports" -eq 1 ] || fail "the report is on stdout $reports times"
  if [ "$err_expected" = "-" ]; then
    ! grep -q "$offscreen" "$dir/err.txt" || fail "the run went offscreen"
  else
    grep -qF -- "$err_expected" "$dir/err.txt" || fail "stderr lacks \"$err_expected\""
  fi
  if [ -n "$watched_script" ]; then
    ! grep -q "No display anybody watches: one run of the dialog with /O:close" "$dir/err.txt" ||
      fail "run.sh made the /O:close run on a display somebody watches"
  elif [ -n "$source_dir" ]; then
    grep -q "No display anybody watches: one run of the dialog with /O:close" "$dir/err.txt" ||
      fail "run.sh did not make the one /O:close run"
  fi
  ! grep -qE "QStandardPaths|platform plugin|terminate called" "$dir/err.txt" || fail "Qt's or the runtime's own lines on stderr"
done

# DISPLAY=host:n whose name server never answers (a private mount namespace, where /etc/resolv.conf names a
# loopback address that takes queries and drops them; the resolver would wait 30 s): the check gives up on the
# display within its own time.
if [ -z "$source_dir" ] && unshare -m true 2>/dev/null; then
  row_name="DISPLAY=wallhost:0, a name server that never answers"
  printf 'nameserver 127.0.0.77\noptions timeout:30 attempts:1\n' >"$dir/resolv.conf"
  start=$(date +%s)
  verdict=$(env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u QT_QPA_PLATFORM LSAN_OPTIONS="$lsan" timeout -k 5 60 \
    unshare -m sh -c 'mount --bind "$1" /etc/resolv.conf && exec "$2" --udp-sink 127.0.0.77:53 -- env DISPLAY=wallhost:0 MARLIX_DISPLAY_CHECK=1 "$3"' \
    sh "$dir/resolv.conf" "$fixture" "$marlix" 2>"$dir/err.txt")
  rc=$?
  took=$(($(date +%s) - start))
  printf '%-50s | %-19s | %4s | %-6s | %s\n' "$row_name" "$verdict" "$rc" "-" "the check took $took s"
  if [ "$rc" -eq 125 ] && grep -q "display_fixture: bind" "$dir/err.txt"; then
    echo "(skipped: the name server's address is taken here: $(cat "$dir/err.txt"))"
  else
    [ "$rc" -eq 0 ] && [ "$verdict" = "unwatched offscreen" ] || fail "the verdict is \"$verdict\" (exit code $rc)"
    # The lookup alone would take 30 s; the check's own bound is 3 s.
    [ "$took" -lt 15 ] || fail "the check took $took s: the name lookup is not bounded"
  fi
fi

if [ -n "$source_dir" ]; then
  # Under xvfb-run with a rig the driver refuses: the dialog nobody watches is closed as with its close box, so the
  # run ends by itself with exit code 1, and no message box waits on the virtual display.
  row_name="xvfb-run -a, a rig the driver refuses"
  echo '{"bad": 1}' >"$dir/refused.json"
  start=$(date +%s)
  env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u QT_QPA_PLATFORM -u MARLIX_LOG_STDOUT -u MARLIX_UNWATCHED \
    MARLIX_RIG="$dir/refused.json" XDG_STATE_HOME="$dir/state" timeout -k 5 60 xvfb-run -a bash "$source_dir/scripts/run.sh" \
    >"$dir/out.txt" 2>"$dir/err.txt"
  rc=$?
  took=$(($(date +%s) - start))
  printf '%-50s | %-19s | %4s | %-6s | %s\n' "$row_name" "($took s)" "$rc" "-" "$(display_line "$dir/err.txt")"
  [ "$rc" -eq 1 ] || fail "exit code $rc, expected 1 (124/137: it waited)"
  grep -q "rig refused" "$dir/err.txt" || fail "the refused rig is not said"
  grep -q "nobody watches the display, nobody can answer" "$dir/err.txt" || fail "no wait was ended, or its line does not say that nobody watches"
fi
[ "$failed" -eq 0 ] && echo "ok: every run ended by itself with the report"
exit "$failed"
