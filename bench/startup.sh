#!/usr/bin/env bash
# Start-up speed of the binary beside `docker --version` and `git --version`, measured in the same
# hyperfine run. Targets: each of ours at most 1/4 of docker's median; --version within 2x of git's.
# Runs with settled plaintext credential storage and usage events off, so nothing may touch the
# keyring, D-Bus or the network. Under a D-Bus session with a keyring (scripts/with-session), the
# same commands are also measured in keyring mode with one stored profile, for information only.
set -euo pipefail
bin=${1:?usage: startup.sh path/to/vyrna-cli}
session_bus=${DBUS_SESSION_BUS_ADDRESS:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export DO_NOT_TRACK=1
unset DBUS_SESSION_BUS_ADDRESS

# A home whose settings file holds the given storage mode, with usage events off.
make_home() {
  local home=$1 mode=$2
  mkdir -p "$home/.config/vyrna/cli"
  printf '{"credential-storage": "%s", "telemetry": "false"}\n' "$mode" >"$home/.config/vyrna/cli/config.json"
}

# Runs ours and the references in one hyperfine run; writes the JSON export to $2.
measure() {
  local home=$1 out=$2
  HOME="$home" XDG_CONFIG_HOME="$home/.config" "$bin" --version >/dev/null
  names=(ours-version ours-agent-context)
  cmds=("$bin --version" "$bin agent-context")
  if HOME="$home" XDG_CONFIG_HOME="$home/.config" "$bin" config get format >/dev/null 2>&1; then
    names+=(ours-config-get-format)
    cmds+=("$bin config get format")
  fi
  names+=(ours-query-help docker-version git-version)
  cmds+=("$bin query --help" "docker --version" "git --version")
  local args=()
  for i in "${!cmds[@]}"; do args+=(-n "${names[$i]}" "${cmds[$i]}"); done
  HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    hyperfine -N --warmup 5 --min-runs 40 --export-json "$out" "${args[@]}" >/dev/null
}

median() { jq -r --arg n "$2" '.results[] | select(.command == $n) | .median' "$1"; }
ms() { awk -v a="$1" 'BEGIN { printf "%8.2f", a * 1000 }'; }

# Prints each of ours against docker and --version against git; with "check", misses fail.
report() {
  local out=$1 check=$2 docker git ours ratio ok fail=0
  docker=$(median "$out" docker-version)
  git=$(median "$out" git-version)
  for n in "${names[@]}"; do
    case $n in docker-version | git-version) continue ;; esac
    ours=$(median "$out" "$n")
    ratio=$(awk -v a="$ours" -v b="$docker" 'BEGIN { printf "%.3f", a / b }')
    ok=$(awk -v r="$ratio" 'BEGIN { print (r <= 0.25) ? "ok" : "SLOW" }')
    printf '%-24s %s ms   docker --version %s ms   ratio %s (target <= 0.25) %s\n' \
      "$n" "$(ms "$ours")" "$(ms "$docker")" "$ratio" "$ok"
    [ "$ok" = ok ] || fail=1
  done
  ours=$(median "$out" ours-version)
  ratio=$(awk -v a="$ours" -v b="$git" 'BEGIN { printf "%.3f", a / b }')
  ok=$(awk -v r="$ratio" 'BEGIN { print (r <= 2) ? "ok" : "SLOW" }')
  printf '%-24s %s ms   git --version    %s ms   ratio %s (target <= 2) %s\n' ours-version \
    "$(ms "$ours")" "$(ms "$git")" "$ratio" "$ok"
  [ "$ok" = ok ] || fail=1
  [ "$check" = check ] && return $fail
  return 0
}

make_home "$work/plain" insecure
measure "$work/plain" "$work/plain.json"
status=0
report "$work/plain.json" check || status=1

if [ -n "$session_bus" ]; then
  make_home "$work/keyring" keyring
  DBUS_SESSION_BUS_ADDRESS="$session_bus" HOME="$work/keyring" XDG_CONFIG_HOME="$work/keyring/.config" \
    "$bin" credential dbms add --name bench --uri vorn://localhost:7687 --username bench --password bench-secret \
    --rw >/dev/null
  echo "-- keyring mode, one stored profile (for information)"
  DBUS_SESSION_BUS_ADDRESS="$session_bus" measure "$work/keyring" "$work/keyring.json"
  report "$work/keyring.json" info
else
  echo "-- keyring mode: skipped (no D-Bus session; run under scripts/with-session)"
fi
exit $status
