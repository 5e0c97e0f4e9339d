#!/usr/bin/env bash
# Start-up speed of the binary beside `docker --version` and `git --version`, measured in the same
# hyperfine run. Targets: each of ours at most 1/4 of docker's median; --version within 2x of git's.
# Runs with settled plaintext credential storage and usage events off, so nothing may touch the
# keyring, D-Bus or the network.
set -euo pipefail
bin=${1:?usage: startup.sh path/to/vyrna-cli}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.config/vyrna/cli"
printf '{"credential-storage": "insecure", "telemetry": "false"}\n' >"$home/.config/vyrna/cli/config.json"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" DO_NOT_TRACK=1
unset DBUS_SESSION_BUS_ADDRESS
"$bin" --version >/dev/null

names=(ours-version ours-agent-context)
cmds=("$bin --version" "$bin agent-context")
if "$bin" config get format >/dev/null 2>&1; then
  names+=(ours-config-get-format)
  cmds+=("$bin config get format")
fi
names+=(ours-query-help)
cmds+=("$bin query --help")
names+=(docker-version git-version)
cmds+=("docker --version" "git --version")

args=()
for i in "${!cmds[@]}"; do args+=(-n "${names[$i]}" "${cmds[$i]}"); done
out="$home/startup.json"
hyperfine -N --warmup 5 --min-runs 40 --export-json "$out" "${args[@]}" >/dev/null

median() { jq -r --arg n "$1" '.results[] | select(.command == $n) | .median' "$out"; }
docker=$(median docker-version)
git=$(median git-version)
fail=0
for n in "${names[@]}"; do
  case $n in docker-version | git-version) continue ;; esac
  ours=$(median "$n")
  ratio=$(awk -v a="$ours" -v b="$docker" 'BEGIN { printf "%.3f", a / b }')
  ok=$(awk -v r="$ratio" 'BEGIN { print (r <= 0.25) ? "ok" : "SLOW" }')
  printf '%-24s %8.2f ms   docker --version %8.2f ms   ratio %s (target <= 0.25) %s\n' \
    "$n" "$(awk -v a="$ours" 'BEGIN { print a * 1000 }')" "$(awk -v a="$docker" 'BEGIN { print a * 1000 }')" "$ratio" "$ok"
  [ "$ok" = ok ] || fail=1
done
ours=$(median ours-version)
ratio=$(awk -v a="$ours" -v b="$git" 'BEGIN { printf "%.3f", a / b }')
ok=$(awk -v r="$ratio" 'BEGIN { print (r <= 2) ? "ok" : "SLOW" }')
printf '%-24s %8.2f ms   git --version    %8.2f ms   ratio %s (target <= 2) %s\n' ours-version \
  "$(awk -v a="$ours" 'BEGIN { print a * 1000 }')" "$(awk -v a="$git" 'BEGIN { print a * 1000 }')" "$ratio" "$ok"
[ "$ok" = ok ] || fail=1
exit $fail
