#!/usr/bin/env bash
# chats end to end on one machine: a local NATS bus, wa-emulator playing the WhatsApp service,
# and chats against both. The pairing code is written as a PNG a person can open (and drawn on
# the terminal), the emulator's phone "scans" it, an incoming message and a missed call arrive
# on the bus and through the HTTP API, and a message is sent. The API listens on loopback only
# and asks for a bearer token (the "http" section of the configuration).
#
#   scripts/chats-demo.sh
#
# Everything the demo makes (configuration, stores, logs, qrcode.png) stays in the directory it
# names at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/demo-common.sh
demo_build chats wa-emulator bus-tail

work=$(mktemp -d /tmp/chats-demo.XXXXXX)
cleanup() {
  demo_stop
  echo "demo files: $work"
}
trap cleanup EXIT

wait_for() {  # wait_for FILE TEXT
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2; exit 1
}
json_field() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

nats_port=$(free_port 14322)
http_port=$(free_port 18080)
/usr/sbin/nats-server -a 127.0.0.1 -p "$nats_port" >"$work/nats.log" 2>&1 &
pids+=($!)

"$build"/tools/wa-emulator --registered 79005550101 >"$work/wa-emulator.log" 2>&1 &
pids+=($!)
wait_for "$work/wa-emulator.log" "listening on"
link_port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\) admin.*/\1/p' "$work/wa-emulator.log")
admin="http://127.0.0.1:$(sed -n 's/.* admin 127.0.0.1:\([0-9]*\).*/\1/p' "$work/wa-emulator.log")"
api="http://127.0.0.1:$http_port/chats"

for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$nats_port") 2>/dev/null && break; sleep 0.1; done

"$build"/tools/bus-tail --url "nats://127.0.0.1:$nats_port" 'messenger.v1.>' >"$work/bus.log" 2>&1 &
pids+=($!)

token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
auth=(-H "Authorization: Bearer $token")
cat >"$work/config.json" <<JSON
{"log_level": 4, "log_path": "$work",
 "mq": {"host": "127.0.0.1", "port": "$nats_port"},
 "database": {"path": "$work"},
 "whatsapp": {"host": "127.0.0.1", "port": "$link_port"},
 "http": {"address": "127.0.0.1", "token": "$token"}}
JSON

echo "== chats starts unpaired and draws the pairing code (--qrcode); API token: $token"
"$build"/chats/chats -c "$work/config.json" -a demo -p "$http_port" --qrcode >"$work/chats.out" 2>&1 &
pids+=($!)
wait_for "$work/chats.out" "starting http server"
cat "$work/chats.out"

echo "== without the token the API answers 401: $(curl -s -o /dev/null -w '%{http_code}' "$api/status")"
echo "   /healthz stays open for probes: $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http_port/healthz")"

echo "== the code on offer, as a PNG: $work/qrcode.png"
curl -s "${auth[@]}" "$api/qrcode" | json_field '["result"]["qr_code"]' | base64 -d >"$work/qrcode.png"
command -v zbarimg >/dev/null && echo "it reads: $(zbarimg --raw -q "$work/qrcode.png" 2>/dev/null)"
echo "status: $(curl -s "${auth[@]}" "$api/status")"

echo "== the phone scans it"
curl -s -XPOST "$admin/admin/scan" -d '{"phone":"79001234567"}'
wait_for "$work/chats.out" "QR code has been successfully scanned"
echo "status: $(curl -s "${auth[@]}" "$api/status")"
echo "a second pairing is refused: $(curl -s "${auth[@]}" "$api/qrcode")"

echo "== an incoming message and a missed call"
curl -s -XPOST "$admin/admin/message" -d '{"info":{"chat":"79005550101@s.whatsapp.net",
  "sender":"79005550101.0:3@s.whatsapp.net","push_name":"Ann"},"message":{"conversation":"Hello from the phone"}}' >/dev/null
curl -s -XPOST "$admin/admin/call" -d '{"from":"79005550101@s.whatsapp.net","reason":"timeout"}' >/dev/null
wait_for "$work/bus.log" '"type":"call"'
echo "bus:"; cat "$work/bus.log"
echo "stored: $(curl -s "${auth[@]}" "$api/messages")"

echo "== a message sent through the API"
curl -s "${auth[@]}" -XPOST "$api/sendMessage" -d '{"id":"demo-1","remote_jid":"79005550101@s.whatsapp.net","text":"Hi Ann"}'
echo
wait_for "$work/bus.log" "delivery"
echo "delivery: $(grep delivery "$work/bus.log")"
echo "the emulator saw: $(curl -s "$admin/admin/sent" | json_field '[0]["message"]')"
