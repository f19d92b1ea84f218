#!/usr/bin/env bash
# The main job end to end on one machine: a local NATS bus, an AMI peer replaying a recorded
# PBX session, pbxlink in production mode against both, and a bus listener that prints every
# event pbxlink publishes (and answers the CRM's whois questions).
#
#   scripts/demo.sh [SESSION.jsonl] [SPEED]
#
# SESSION defaults to a recorded incoming trunk call; SPEED is the replay pace (1 = as
# recorded, 0 = as fast as possible; default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
session="${1:-testdata/ami/samples/trunk-in-answered.jsonl}"
speed="${2:-2}"
. scripts/demo-common.sh
demo_build pbxlink ami-replay bus-tail

work=$(mktemp -d /tmp/pbxlink-demo.XXXXXX)
trap demo_stop EXIT

nats_port=$(free_port 14222)
http_port=$(free_port 18000)
/usr/sbin/nats-server -a 127.0.0.1 -p "$nats_port" >"$work/nats.log" 2>&1 &
pids+=($!)

"$build"/tools/ami-replay "$session" --user demo --secret demo-secret --port 0 \
  --speed "$speed" >"$work/ami-replay.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q "listening on" "$work/ami-replay.log" 2>/dev/null && break
  sleep 0.1
done
ami_port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/ami-replay.log" | head -1)

for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$nats_port") 2>/dev/null && break
  sleep 0.1
done

cat >"$work/config.json" <<JSON
{"ami": {"user": "demo", "password": "demo-secret", "host": "127.0.0.1", "port": "$ami_port"},
 "mq": {"host": "127.0.0.1", "port": "$nats_port"},
 "database": {"path": "$work/history.db"}, "files": "$work/files",
 "http": {"port": "$http_port"},
 "log_level": 4, "log_path": "$work/logs"}
JSON
echo "[]" >"$work/headers.json"

echo "== bus: nats://127.0.0.1:$nats_port   PBX (replay of $session): 127.0.0.1:$ami_port"
echo "== operator panel: http://127.0.0.1:$http_port/panel/   history: http://127.0.0.1:$http_port/history/latest"
echo "== events published by pbxlink:"
"$build"/tools/bus-tail --url "nats://127.0.0.1:$nats_port" --whois 'provider.v1.>' 'crm.v1.>' &
pids+=($!)
sleep 0.5

"$build"/pbxlink/pbxlink -c "$work/config.json" >"$work/pbxlink.out" 2>&1 &
pbx_pid=$!
pids+=($pbx_pid)

# Wait as long as the replay takes at this pace, then a little for the last events.
stamp() { grep -o '"Time": *"[^"]*"' | head -1 | sed 's/.*"\([^"]*\)"$/\1/'; }
first=$(head -1 "$session" | stamp)
last=$(tail -1 "$session" | stamp)
span=$(( $(date -d "$last" +%s) - $(date -d "$first" +%s) ))
if [ "$speed" != "0" ]; then span=$(awk -v s="$span" -v f="$speed" 'BEGIN { printf "%d", s / f + 1 }'); else span=1; fi
echo "== replaying about ${span}s of PBX traffic..." >&2
sleep "$span"
sleep 4

echo "== pbxlink log (also in $work/logs/vozi.log):"
sed 's/\x1b\[[0-9;]*m//g' "$work/pbxlink.out"
echo "== files: $work (history database, log file, daily AMI record)"
ls -l "$work" "$work/logs"
# At a terminal the demo stays up, so the panel and the history can be looked at.
if [ -t 0 ]; then
  echo "== pbxlink is still serving the operator panel at http://127.0.0.1:$http_port/panel/"
  read -r -p "== press Enter to stop " _
fi
