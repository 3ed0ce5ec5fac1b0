# The package test's check of kolvar-reopen~ (sourced by packaging/test-package.sh, after a
# run_in_pd has installed the package into $work/NAME/home): in the Pds of reopen_pds (0.51,
# 0.55 and the newest), the abstraction made from the installed folder by the folder's name
# reads the shipped simulator, shows -2 and 0 when it hangs up, and reads a new simulator on
# the same link with 1 again. Pd 0.51 has no [file], so there it finds the port back by
# trying, not by looking.

reopen_pds=(pd_bullseye pd_trixie pd_sid)

# Lines of FILE matching the ERE, counted; waits until there are N (15 s at most).
reopen_wait() {
    local file=$1 pattern=$2 n=$3 i
    for i in $(seq 300); do
        [ "$(grep -cE "$pattern" "$file" 2>/dev/null)" -ge "$n" ] && return 0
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

# reopen_check PD_FUNCTION NAME: the test "PackageInNAME.ReopenAfterHangUp" for the Pd set up
# now, if PD_FUNCTION is one of reopen_pds.
reopen_check() {
    local name=$2 dir=$work/$2
    local t="PackageIn$name.ReopenAfterHangUp" link=$dir/reopen-sensor log=$dir/reopen.log
    local pdpid sim1 sim2 status=1 why=""
    [[ " ${reopen_pds[*]} " == *" $1 "* ]] || return 0
    [ -d "$dir/home/.local/lib/pd/extra/kolvar~" ] || { result "$t" 1 "package not installed"; return; }
    : >"$log"
    {
        echo '#N canvas 0 0 700 400 12;'
        echo '#X obj 10 10 loadbang;'
        echo '#X msg 10 35 \; pd dsp 1;'
        echo "#X obj 10 70 kolvar~/kolvar-reopen~ 8 1 $link;"
        echo '#X obj 10 130 snapshot~;'
        echo '#X obj 10 200 metro 200;'
        echo '#X obj 10 230 print open;'
        echo '#X obj 200 10 delay 15000;'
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
    } >"$dir/reopen.pd"
    if reopen_sim_start "$dir" "$link" "$dir/reopen-sim.log" --hang-up-after 1440; then
        sim1=$reopen_sim
        (cd "$dir" && HOME="$dir/home" exec "${pd_cmd[@]}" -nogui -nosound -nomidi -noprefs \
            -stderr -open "$dir/reopen.pd" >"$log" 2>&1) &
        pdpid=$!
        if ! reopen_wait "$log" '^open: 1$' 1; then
            why="never open"
        elif ! reopen_wait "$log" '^values: +-2$' 1 || ! reopen_wait "$log" '^open: 0$' 2; then
            why="no -2 and 0 after the hang-up"
        else
            kill "$sim1" 2>/dev/null
            wait "$sim1" 2>/dev/null
            if ! reopen_sim_start "$dir" "$link" "$dir/reopen-sim.log"; then
                why="second simulator did not start"
            else
                sim2=$reopen_sim
                if reopen_wait "$log" '^open: 1$' 2 && reopen_wait "$log" '^values: +110$' 2; then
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
