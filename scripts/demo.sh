#!/usr/bin/env bash
# The demo: no sensor needed. Builds kolvar~ and the device simulator, starts the simulator
# on a new pseudo-terminal with six channels drifting around distinct frequencies, and runs
# Pd with a patch that shows the six live values: in Pd's window when a display is available
# (plots, numbers, and six tones behind a volume that starts at zero), otherwise printed to
# the console once a second for a few seconds, after which Pd quits.
#
#   scripts/demo.sh            GUI if $DISPLAY is set, else console
#   scripts/demo.sh --nogui    console only
set -euo pipefail
cd "$(dirname "$0")/.."

gui=0
if [ -n "${DISPLAY:-}" ] && [ "${1:-}" != "--nogui" ]; then
    gui=1
fi

scripts/deps.sh build demo
[ $gui -eq 0 ] || scripts/deps.sh gui

cmake --preset demo >/dev/null
cmake --build --preset demo -j"$(nproc)" --target kolvar_tilde kolvar-sim

sim_out=$(mktemp)
build-demo/tools/kolvar-sim --move --freq 110,220,330,440,550,660 >"$sim_out" &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -f "$sim_out"' EXIT

port=
for _ in $(seq 100); do
    port=$(sed -n 's/^port: //p' "$sim_out")
    [ -n "$port" ] && break
    sleep 0.05
done
if [ -z "$port" ]; then
    echo "demo: the device simulator did not start" >&2
    exit 1
fi
echo "demo: simulated sensor on $port (drifting around 110, 220, 330, 440, 550 and 660 Hz)"

if [ $gui -eq 1 ]; then
    # With sound: the patch's tones start at volume zero. Pd's own audio settings apply; with
    # no audio device it says so and runs on without sound.
    pd -path build-demo/host -open demo/kolvar-demo.pd -send "kolvar-demo-port $port"
else
    timeout 60 pd -nogui -nosound -nomidi -noprefs -stderr -path build-demo/host \
        -open demo/kolvar-demo.pd -send "kolvar-demo-port $port" -send "kolvar-demo-print 5"
fi
echo "demo: the simulator logged:"
sed 's/^/  /' "$sim_out"
