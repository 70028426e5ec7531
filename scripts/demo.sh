#!/usr/bin/env bash
# Tries the suite without an account: installs what is missing, builds, starts the local
# file-storage service on loopback with a demo user and sample files, then Velmo.Drive
# signed in as that user, which mounts the demo drive. Once the drive answers it prints
# a line "drive <folder>", and the command that opens the sample file Welcome.txt with
# Velmo.Edit by its link; Ctrl+C (or SIGTERM) unmounts the drive and stops both.
#
#   scripts/demo.sh [--port N] [--https] [--no-build]
#
# Everything of the demo lives in $VELMO_DEMO_DIR (default: ~/.cache/tarvik/demo): the
# service's files and the drive's own settings, cache, logs and runtime folder, so the
# user's own Velmo settings stay untouched. A demo left behind by a kill -9 (processes or
# a dead mount) is cleared at the next start. Without a display the drive runs headless.
set -euo pipefail
# All of the script is one block: bash reads it whole before it runs any of it. Read line
# by line, a Ctrl+C could run the trap while bash is parsing a $( ) further down, and
# bash 5.2 then fails the trap with a syntax error instead of cleaning up. bash also parses
# a $( ) again when it expands it, so the waits that a Ctrl+C may meet use none.
{
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMO_BUILD_DIR:-$top/build}
port=0
https=0
make=1
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=${2:?--port needs a number}; shift 2 ;;
    --https) https=1; shift ;;
    --no-build) make=0; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "demo: unknown argument $1" >&2; exit 2 ;;
  esac
done

service_program=$build/testservice/tarvik-testservice
drive_program=$build/drive/Velmo.Drive
settings_program=$build/client/velmo-settings
edit_program=$build/edit/Velmo.Edit
if [ "$make" = 1 ]; then
  bash "$top/scripts/deps.sh"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target tarvik-testservice Velmo.Drive velmo-settings Velmo.Edit
fi
for p in "$service_program" "$drive_program" "$settings_program"; do
  [ -x "$p" ] || { echo "demo: $p is not built" >&2; exit 1; }
done

demo=${VELMO_DEMO_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvik/demo}
mkdir -p "$demo"
chmod 700 "$demo"
demo=$(cd "$demo" && pwd)
user=demo
password=${VELMO_DEMO_PASSWORD:-demo}
# Not handed on: the drive and the upload program would keep it in their environment.
unset VELMO_DEMO_PASSWORD
mount_folder=$demo/drives/S
pids=$demo/pids

# The drive's own settings, cache, logs and program-message folders.
drive_env=(env "XDG_CONFIG_HOME=$demo/config" "XDG_CACHE_HOME=$demo/cache"
           "XDG_DATA_HOME=$demo/share" "XDG_RUNTIME_DIR=$demo/run")
mkdir -p "$demo/config" "$demo/cache" "$demo/share" "$demo/run"
chmod 700 "$demo/config" "$demo/cache" "$demo/share" "$demo/run"

# ---- Leftovers of an earlier demo ----------------------------------------------------------
# Its processes (when the script was killed, they live on) end in order; a mount whose
# program was killed is detached by the drive itself when it mounts again.
# Whether pid is a live child of this script: one started just now may still be on its
# way to its program (bash, then env), and a pid that has ended may be another's by now.
is_child() {  # pid
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  set -- $stat
  [ "$1" != Z ] && [ "$2" = "$$" ]
}
# Whether pid is still ours to end: a child of this script, or a process of program (a
# pid an earlier demo recorded).
is_ours() {  # pid program
  local exe
  is_child "$1" && return 0
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  # A program rebuilt since it started shows as "... (deleted)".
  [ "${exe% (deleted)}" = "$(readlink -f "$2")" ]
}
stop_pid() {  # pid program
  local pid=$1 program=$2
  [ -n "$pid" ] || return 0
  is_ours "$pid" "$program" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    is_ours "$pid" "$program" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
# The upload program that a drive started (beside it, with the demo's runtime folder).
uploader_program=$build/drive/Velmo.Drive.Uploader
stop_uploaders() {
  local dir
  for dir in /proc/[0-9]*; do
    # Only our own processes; one that ends meanwhile is skipped without a word (the
    # braces take the redirection's own error too).
    [ -O "$dir" ] || continue
    { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$demo/run" || continue
    stop_pid "${dir#/proc/}" "$uploader_program"
  done
}
stop_uploaders
if [ -f "$pids" ]; then
  while read -r what pid; do
    case "$what" in
      drive) stop_pid "$pid" "$drive_program" ;;
      service) stop_pid "$pid" "$service_program" ;;
    esac
  done <"$pids"
  rm -f "$pids"
fi
rm -f "$demo"/service-out.* "$demo/users"

# Whether /proc/mounts lists the folder: also a mount whose program was killed, on which
# `mountpoint` fails. The kernel writes blanks, tabs, newlines and backslashes there as
# octal escapes.
is_mounted() {
  local m=$1
  m=${m//\\/\\134}
  m=${m// /\\040}
  m=${m//$'\t'/\\011}
  m=${m//$'\n'/\\012}
  MOUNT_FOLDER=$m awk '$2 == ENVIRON["MOUNT_FOLDER"] { found = 1 } END { exit !found }' /proc/mounts
}

service_pid=""
drive_pid=""
out=""
finish() {
  # A Ctrl+C now (the drive may have ended first) must not cut the clean-up short; each
  # of its waits is bounded.
  trap '' INT TERM
  if [ -n "$drive_pid" ]; then
    stop_pid "$drive_pid" "$drive_program"
    wait "$drive_pid" 2>/dev/null || true
  fi
  if is_mounted "$mount_folder"; then
    umount -l -- "$mount_folder" 2>/dev/null || fusermount3 -u -z -- "$mount_folder" 2>/dev/null || true
  fi
  stop_uploaders
  if [ -n "$service_pid" ]; then
    stop_pid "$service_pid" "$service_program"
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -f "$pids" "$demo/users" ${out:+"$out"}
}
# The clean-up says nothing itself; bash 5.2 may warn there about a child that a Ctrl+C
# interrupted ("wait_for: No record of process"), which is no failure of the demo.
trap 'finish 2>/dev/null' EXIT
trap 'exit 0' INT TERM

# ---- The demo service ----------------------------------------------------------------------
# Starts tarvik-testservice with the demo user and the sample files; sets service_pid and
# address (and ca with --https). Kept in this one place: it is where the service is told
# the demo user's password.
start_service() {
  # The password goes in a file only this user can read (written by a shell builtin),
  # which the service reads at start and which goes once the service answers: a command
  # line is visible to every user of the machine, and an environment stays readable in
  # /proc for the life of the process.
  local users=$demo/users
  local args=(--listen "127.0.0.1:$port" --data "$demo/service" --sample-content --users-file "$users")
  if [ "$https" = 1 ]; then args+=(--make-certs "$demo/certs"); fi
  out=$(mktemp "$demo/service-out.XXXXXX")
  rm -f -- "$users"
  (umask 077 && printf '%s:%s\n' "$user" "$password" >"$users")
  "$service_program" "${args[@]}" >"$out" &
  service_pid=$!
  echo "service $service_pid" >>"$pids"
  address=""
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    IFS= read -r address <"$out" 2>/dev/null || true
    [ -n "$address" ] && break
    kill -0 "$service_pid" 2>/dev/null || { echo "demo: the service did not start" >&2; exit 1; }
    sleep 0.1
  done
  rm -f -- "$users"
  [ -n "$address" ] || { echo "demo: the service did not report its address" >&2; exit 1; }
  ca=""
  if [ "$https" = 1 ]; then ca=$(sed -n 's/^ca //p' "$out"); fi
}
start_service
# ---- end of the demo service ---------------------------------------------------------------

# ---- Velmo.Drive, signed in as the demo user -------------------------------------------------
settings() { "${drive_env[@]}" "$settings_program" "$@"; }
printf '%s\n' "$password" | settings login --address "$address" --user "$user" --direct
drive_key='Software\Tarvik\Velmo Drive\'
settings set "$drive_key" MountRoot "$demo/drives"
settings set "$drive_key" DoNotStartWithWindows 1
if [ -n "$ca" ]; then settings set 'Software\Tarvik\Internet Settings\' CAFile "$ca"; fi

"${drive_env[@]}" "$drive_program" /tray >"$demo/drive.out" 2>&1 &
drive_pid=$!
echo "drive $drive_pid" >>"$pids"

# Mounted, and the mount answers a listing (a busy machine may take a while).
for ((tries = 0; tries < 1200; tries++)); do
  if mountpoint -q -- "$mount_folder" 2>/dev/null && ls -- "$mount_folder" >/dev/null 2>&1; then break; fi
  if ! kill -0 "$drive_pid" 2>/dev/null; then
    echo "demo: Velmo.Drive ended; its output is in $demo/drive.out, its logs in $demo/share/Tarvik/Logs" >&2
    exit 1
  fi
  sleep 0.1
done
if ! mountpoint -q -- "$mount_folder"; then
  echo "demo: the drive did not mount; see the logs in $demo/share/Tarvik/Logs" >&2
  exit 1
fi

echo
echo "Velmo demo is running."
echo "  service:  $address (user $user, password $password)"
if [ -n "$ca" ]; then echo "  CA:       $ca"; fi
echo "  data:     $demo/service"
echo "  logs:     $demo/share/Tarvik/Logs"
echo "drive $mount_folder"
# A sample file opened with Velmo.Edit in the demo's own settings: its link names the
# service and the file's id, which the drive shows as the file's inode number.
welcome_id=$(stat -c %i -- "$mount_folder/Welcome.txt" 2>/dev/null) || welcome_id=""
if [ -n "$welcome_id" ] && [ -x "$edit_program" ]; then
  printf '  edit:     %q %q %q %q %q %q \\\n' env "XDG_CONFIG_HOME=$demo/config" "XDG_CACHE_HOME=$demo/cache" \
    "XDG_DATA_HOME=$demo/share" "XDG_RUNTIME_DIR=$demo/run" "$edit_program"
  printf '            %q\n' "velmo:$address/api/$welcome_id"
fi
echo "Stop it with Ctrl+C, or: kill $$"
wait "$drive_pid" || true
# From here the script ends by itself: a Ctrl+C now must not end it inside the clean-up
# before the clean-up has begun to ignore it.
trap '' INT TERM
drive_pid=""
echo "demo: Velmo.Drive ended" >&2
exit 0
}
