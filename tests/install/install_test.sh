#!/usr/bin/env bash
# The installed folder works as users get it: copied into Pd's per-user search path, Pd
# finds [kolvar~] by its name alone and [kolvar-reopen~], a library of its own, by the folder's
# name and with [declare -path kolvar~]; Boost.Thread comes from the folder itself (Linux) or
# from where the build found it (macOS: Homebrew's, by its full path).
# Usage: install_test.sh <build dir> [PD [TIMEOUT]]      (default: pd and timeout on the PATH)
set -euo pipefail
build=$1
pd=${2:-pd}
timeout=${3:-timeout}
# What a library links is read with ldd on Linux, with otool -L (Xcode's command-line tools)
# on macOS, which has no ldd. Pd's per-user folder: ~/.local/lib/pd/extra on Linux,
# ~/Library/Pd on macOS.
case "$(uname -s)" in
Darwin) ext=.pd_darwin sim_dir=macos links='otool -L' user_dir=Library/Pd ;;
*) ext=.pd_linux sim_dir='linux-*' links=ldd user_dir=.local/lib/pd/extra ;;
esac
lib="kolvar~$ext" reopen_lib="kolvar-reopen~$ext"
echo "libraries read with: $links"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

extra="$home/$user_dir"
cmake --install "$build" --prefix "$extra" --strip >/dev/null
folder="$extra/kolvar~"
for f in "$lib" "$reopen_lib" 'kolvar~-help.pd' 'kolvar~-meta.pd' 'kolvar-reopen~-help.pd' \
    README.md LICENSE; do
    [ -f "$folder/$f" ] || { echo "FAIL: $f missing from the installed folder"; exit 1; }
done
# kolvar-reopen~ is the library's class now: no abstraction of that name beside it.
[ ! -e "$folder/kolvar-reopen~.pd" ] || { echo "FAIL: kolvar-reopen~.pd in the installed folder"; exit 1; }

# The simulator, where the help patch says it is: kolvar~/sim/<system>/kolvar-sim.
# shellcheck disable=SC2206 # the pattern is meant to expand
sims=("$folder"/sim/$sim_dir/kolvar-sim)
[ ${#sims[@]} -eq 1 ] && [ -x "${sims[0]}" ] && "${sims[0]}" --help >/dev/null ||
    { echo "FAIL: no kolvar~/sim/$sim_dir/kolvar-sim that runs: ${sims[*]}"; exit 1; }
# And the launcher the helps name, which starts it.
"$folder/sim/kolvar-sim" --help | grep -q '^usage: kolvar-sim' ||
    { echo "FAIL: kolvar~/sim/kolvar-sim does not start this machine's simulator"; exit 1; }

boost=$($links "$folder/$lib" | grep libboost_thread || true)
if [ "$links" = ldd ]; then
    for f in "$lib" "$reopen_lib"; do
        boost=$(ldd "$folder/$f" | grep libboost_thread || true)
        case "$boost" in
        "" | *"=> $folder/"*) ;; # (a library that takes nothing of Boost.Thread names none)
        *) echo "FAIL: Boost.Thread does not resolve inside the folder for $f: $boost"; exit 1 ;;
        esac
    done
    ldd "$folder/$lib" | grep -q "libboost_thread.*=> $folder/" ||
        { echo "FAIL: $lib does not take Boost.Thread from the folder"; exit 1; }
else
    # otool -L names each library by its install name: Homebrew's Boost gives its full
    # path, which must exist; linked in statically, Boost.Thread is not named at all.
    path=$(awk '{print $1}' <<<"$boost")
    [ -z "$boost" ] || [ -f "$path" ] ||
        { echo "FAIL: Boost.Thread is linked from $path, which does not exist: $boost"; exit 1; }
    echo "Boost.Thread: ${path:-linked in}"
fi

printf '#N canvas 0 0 450 300 12;\n#X obj 10 10 kolvar~;\n' >"$home/by-name.pd"
out=$(HOME="$home" "$timeout" 20 "$pd" -nogui -nosound -nomidi -noprefs -stderr \
    -open "$home/by-name.pd" -send "pd quit" 2>&1 || true)
grep -q '^kolvar~: device: $' <<<"$out" || { echo "FAIL: Pd did not load kolvar~:"; echo "$out"; exit 1; }
grep -q 'error: kolvar~: Device not specified' <<<"$out" || { echo "FAIL: $out"; exit 1; }
# The class, as a patch names it: by the folder's name, or by its own once the folder is
# declared. It looks for its port and says it waits (Pd quits a second later, the class's
# clock having run).
for form in 'kolvar~/kolvar-reopen~' 'declare' ; do
    if [ "$form" = declare ]; then
        body='#X declare -path kolvar~;\n#X obj 10 10 kolvar-reopen~ 8 1 /nonexistent/kolvar-port;'
    else
        body="#X obj 10 10 $form 8 1 /nonexistent/kolvar-port;"
    fi
    quit='#X obj 10 50 loadbang;\n#X obj 10 75 delay 1000;\n#X msg 10 100 \\; pd quit;'
    quit+='\n#X connect 1 0 2 0;\n#X connect 2 0 3 0;'
    printf "#N canvas 0 0 450 300 12;\n$body\n$quit\n" >"$home/reopen.pd"
    out=$(HOME="$home" "$timeout" 20 "$pd" -nogui -nosound -nomidi -noprefs -stderr \
        -open "$home/reopen.pd" 2>&1 || true)
    grep -q '^kolvar-reopen~: waiting for /nonexistent/kolvar-port$' <<<"$out" &&
        ! grep -q "couldn't create" <<<"$out" ||
        { echo "FAIL: [kolvar-reopen~] ($form) did not start:"; echo "$out"; exit 1; }
done
echo "installed folder OK: $folder"
