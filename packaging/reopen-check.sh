# shellcheck shell=bash
# The package test's checks of kolvar-reopen~ (sourced by packaging/test-package.sh, after a
# run_in_pd has installed the package into $work/NAME/home), in every Pd of the test:
#   - the class's library, made by the folder's name ([kolvar~/kolvar-reopen~ 8 1 PORT]) and by
#     its own once the folder is declared ([declare -path kolvar~]), loads from the installed
#     folder under the file name for the Pd (kolvar-reopen~.l_amd64, ...-64.so);
#   - on a port that is absent it is created and says it waits, once
#     ("kolvar-reopen~: waiting for PORT"), and its control outlet gives 0;
#   - it reads the shipped simulator with 1 on the control outlet, shows -2 and 0 when the
#     simulator hangs up, and reads a new simulator on the same link with 1 again.

# Whether the lines of FILE matching the EREs that follow appear in that order, each after
# the one before; waits until they do (15 s at most).
#   reopen_wait FILE ERE...
reopen_wait() {
    local file=$1 i
    shift
    for i in $(seq 300); do
        REOPEN_PATTERNS=$(printf '%s\n' "$@") awk 'BEGIN { n = split(ENVIRON["REOPEN_PATTERNS"], want, "\n"); k = 1 }
            k <= n && $0 ~ want[k] { k++ } END { exit k <= n }' "$file" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

# The shipped simulator on LINK (through the Pd's C library, as start_shipped_sim runs it),
# with the options that follow. Sets reopen_sim.
reopen_sim_start() {
    local dir=$1 link=$2 log=$3 i
    local sim=$dir/home/.local/lib/pd/extra/kolvar~/sim/$(sim_folder "$pd_arch")/kolvar-sim
    shift 3
    "${sim_cmd[@]}" "$sim" --link "$link" "$@" >>"$log" 2>&1 &
    reopen_sim=$!
    for i in $(seq 200); do [ -e "$link" ] && return 0; sleep 0.05; done
    return 1
}

# A patch with OBJECT (the box's text; "declare" before it when DECLARE is set), its first
# outlet sampled five times a second into [print values] and its control outlet into
# [print open]; Pd quits after QUIT_MS.
#   reopen_patch OBJECT QUIT_MS [DECLARE]
reopen_patch() {
    echo '#N canvas 0 0 700 400 12;'
    # (A declaration comes first, as Pd saves it, to count for the boxes made after it.)
    [ -z "${3:-}" ] || echo '#X declare -path kolvar~;'
    echo '#X obj 10 10 loadbang;'
    echo '#X msg 10 35 \; pd dsp 1;'
    echo "#X obj 10 70 $1;"
    echo '#X obj 10 130 snapshot~;'
    echo '#X obj 10 200 metro 200;'
    echo '#X obj 10 230 print open;'
    echo "#X obj 200 10 delay $2;"
    echo '#X msg 200 35 \; pd quit;'
    echo '#X obj 10 160 print values;'
    echo '#X connect 0 0 1 0;'
    echo '#X connect 0 0 4 0;'
    echo '#X connect 0 0 6 0;'
    echo '#X connect 6 0 7 0;'
    echo '#X connect 2 0 3 0;'
    echo '#X connect 4 0 3 0;'
    echo '#X connect 3 0 8 0;'
    echo '#X connect 2 6 5 0;'
}

# Starts the Pd set up now on PATCH, its console into LOG, in DIR. Sets reopen_pd.
reopen_pd_start() {
    local dir=$1 patch=$2 log=$3
    (cd "$dir" && HOME="$dir/home" exec "${pd_cmd[@]}" -nogui -nosound -nomidi -noprefs \
        -stderr -open "$patch" >"$log" 2>&1) &
    reopen_pd=$!
}

# PackageInNAME.Reopen{ByTheFolderName,WithDeclarePath}{Loads,WaitsForAnAbsentPort}: the
# class made on a port that is not there, by each of the two names a patch may give it.
reopen_found() {
    local name=$1 dir=$work/$1 form object declare t log maps pdpid i port waits
    local file="kolvar-reopen~${pd_file#kolvar~}"
    for form in ByTheFolderName WithDeclarePath; do
        t="PackageIn$name.Reopen$form" log=$dir/reopen-$form.log port=$dir/absent-$form-$RANDOM
        object="kolvar~/kolvar-reopen~ 8 1 $port" declare=
        [ $form = ByTheFolderName ] || object="kolvar-reopen~ 8 1 $port" declare=y
        reopen_patch "$object" 1500 $declare >"$dir/reopen-$form.pd"
        reopen_pd_start "$dir" "$dir/reopen-$form.pd" "$log"
        pdpid=$reopen_pd
        maps=$(maps_once "$pdpid" 'kolvar-reopen~\.')
        for i in $(seq 400); do kill -0 "$pdpid" 2>/dev/null || break; sleep 0.05; done
        kill "$pdpid" 2>/dev/null
        wait "$pdpid" 2>/dev/null
        ! grep -qE "couldn't create|connection failed" "$log" && grep -qF "kolvar~/$file" <<<"$maps"
        result "$t.Loads" $? "$(cat "$log")
maps: $(grep 'kolvar' <<<"$maps" | awk '{print $6}' | sort -u | tr '\n' ' ')"
        waits=$(grep -cxF "kolvar-reopen~: waiting for $port" "$log")
        [ "$waits" -eq 1 ] && grep -qx 'open: 0' "$log" && ! grep -qx 'open: 1' "$log"
        result "$t.WaitsForAnAbsentPort" $? "$waits waiting lines; console:
$(cat "$log")"
    done
}

# PackageInNAME.ReopenAfterHangUp: a simulator that hangs up, then a new one on its link.
reopen_after_hang_up() {
    local name=$1 dir=$work/$1
    local t="PackageIn$name.ReopenAfterHangUp" link=$dir/reopen-sensor-$RANDOM log=$dir/reopen.log
    local pdpid sim1 sim2 status=1 why=""
    : >"$log"
    reopen_patch "kolvar~/kolvar-reopen~ 8 1 $link" 15000 >"$dir/reopen.pd"
    if reopen_sim_start "$dir" "$link" "$dir/reopen-sim.log" --hang-up-after 1440; then
        sim1=$reopen_sim
        reopen_pd_start "$dir" "$dir/reopen.pd" "$log"
        pdpid=$reopen_pd
        if ! reopen_wait "$log" '^open: 1$'; then
            why="never open"
        elif ! reopen_wait "$log" '^open: 1$' '^values: +-2$' ||
            ! reopen_wait "$log" '^open: 1$' '^open: 0$'; then
            why="no -2 and 0 after the hang-up"
        else
            kill "$sim1" 2>/dev/null
            wait "$sim1" 2>/dev/null
            if ! reopen_sim_start "$dir" "$link" "$dir/reopen-sim.log"; then
                why="second simulator did not start"
            else
                sim2=$reopen_sim
                if reopen_wait "$log" '^open: 1$' '^open: 0$' '^open: 1$' '^values: +110$'; then
                    status=0
                else
                    why="not open again on the new simulator"
                fi
                kill "$sim2" 2>/dev/null
                wait "$sim2" 2>/dev/null
            fi
        fi
        kill "$pdpid" 2>/dev/null
        wait "$pdpid" 2>/dev/null
        kill "$sim1" 2>/dev/null
        wait "$sim1" 2>/dev/null
    else
        why="simulator did not start"
    fi
    result "$t" $status "$why
$(grep -v '^values:' "$log" | tail -n 12)"
}

# reopen_check NAME: the checks above in the Pd set up now.
reopen_check() {
    local name=$1
    if [ ! -d "$work/$name/home/.local/lib/pd/extra/kolvar~" ]; then
        result "PackageIn$name.ReopenChecks" 1 "package not installed"
        return
    fi
    reopen_found "$name"
    reopen_after_hang_up "$name"
}
