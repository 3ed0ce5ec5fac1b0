#!/usr/bin/env bash
# The installed folder works as users get it: copied into Pd's per-user search path, Pd
# finds the object by its name alone, and Boost.Thread comes from the folder itself.
# Usage: install_test.sh <build dir>
set -euo pipefail
build=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

extra="$home/.local/lib/pd/extra"
cmake --install "$build" --prefix "$extra" --strip >/dev/null
folder="$extra/kolvar~"
for f in 'kolvar~.pd_linux' 'kolvar~-help.pd' 'kolvar~-meta.pd' 'kolvar-reopen~.pd' \
    'kolvar-reopen~-help.pd' README.md LICENSE; do
    [ -f "$folder/$f" ] || { echo "FAIL: $f missing from the installed folder"; exit 1; }
done

# The simulator, where the help patch says it is: kolvar~/sim/<system>/kolvar-sim.
sims=("$folder"/sim/linux-*/kolvar-sim)
[ ${#sims[@]} -eq 1 ] && [ -x "${sims[0]}" ] && "${sims[0]}" --help >/dev/null ||
    { echo "FAIL: no kolvar~/sim/linux-<cpu>/kolvar-sim that runs: ${sims[*]}"; exit 1; }

boost=$(ldd "$folder/kolvar~.pd_linux" | grep libboost_thread || true)
case "$boost" in
*"=> $folder/"*) ;;
*) echo "FAIL: Boost.Thread does not resolve inside the folder: $boost"; exit 1 ;;
esac

printf '#N canvas 0 0 450 300 12;\n#X obj 10 10 kolvar~;\n' >"$home/by-name.pd"
out=$(HOME="$home" timeout 20 pd -nogui -nosound -nomidi -noprefs -stderr \
    -open "$home/by-name.pd" -send "pd quit" 2>&1 || true)
grep -q '^kolvar~: device: $' <<<"$out" || { echo "FAIL: Pd did not load kolvar~:"; echo "$out"; exit 1; }
grep -q 'error: kolvar~: Device not specified' <<<"$out" || { echo "FAIL: $out"; exit 1; }
# The abstraction, as a patch names it: by the folder's name, or by its own once the folder is
# declared. It looks for its port and says it waits.
for form in 'kolvar~/kolvar-reopen~' 'declare' ; do
    if [ "$form" = declare ]; then
        body='#X declare -path kolvar~;\n#X obj 10 10 kolvar-reopen~ 8 1 /nonexistent/kolvar-port;'
    else
        body="#X obj 10 10 $form 8 1 /nonexistent/kolvar-port;"
    fi
    printf "#N canvas 0 0 450 300 12;\n$body\n" >"$home/reopen.pd"
    out=$(HOME="$home" timeout 20 pd -nogui -nosound -nomidi -noprefs -stderr \
        -open "$home/reopen.pd" -send "pd quit" 2>&1 || true)
    grep -q '^kolvar-reopen~: waiting for /nonexistent/kolvar-port$' <<<"$out" ||
        { echo "FAIL: [kolvar-reopen~] ($form) did not start:"; echo "$out"; exit 1; }
done
echo "installed folder OK: $folder"
