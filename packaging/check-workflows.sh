#!/usr/bin/env bash
# Checks the CI workflows (.github/workflows/*.yml) against GitHub's workflow schema with
# action-validator. Nothing here can run those jobs (they are for a forge's hosted macOS,
# Windows and Linux machines); this at least keeps the file one that the forge accepts.
#
# The validator is the npm package @action-validator/cli at the version pinned here, with the
# package it needs, installed with `npm install --ignore-scripts` into
# ~/.cache/kolvar/npm/action-validator-VERSION (KOLVAR_CACHE moves ~/.cache/kolvar), never into
# the clone; the installed tree must be exactly the packages listed here, each with the
# integrity recorded here, or nothing of it runs.
#
#   packaging/check-workflows.sh [WORKFLOW.yml...]     default: .github/workflows/*.yml
# One line per workflow; ends with "N passed, M failed".
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
version=0.6.0
# The registry's dist.integrity of each package of the installed tree.
pinned=(
    "@action-validator/cli@$version sha512-Z8TYOK4GqUIpI0UuspUJPB6dhr0niTumhwI5iiZVqFRXm4u05bZawnFKltpvoFUfJg9mHbbIBlleqsRJAgl53Q=="
    "@action-validator/core@$version sha512-tPglwCr8Mm8SWzwnVewwFmqRx91F0WvMsM0BRAqH4CLalyGndm53Xvp+UcUSzswpk1wkjIDYI7RyEhWMLyPkig=="
    "chalk@5.2.0 sha512-ree3Gqw/nazQAPuJJEy+avdl7QfZMcUvmHIKgEZkGL+xOBzRvup5Hxo6LHuMceSxOabuJLJm5Yp/92R9eMmMvA=="
)
dir=${KOLVAR_CACHE:-$HOME/.cache/kolvar}/npm/action-validator-$version
. "$repo/scripts/test-counts.sh"

# The installed tree, "name@version integrity" per package, from npm's own record of it.
installed_tree() {
    node -e '
        const lock = require(process.argv[1]);
        for (const [path, p] of Object.entries(lock.packages || {}))
            console.log(`${path.replace(/^.*node_modules\//, "")}@${p.version} ${p.integrity}`);
    ' "$dir/node_modules/.package-lock.json" 2>/dev/null | sort
}

# Installs the pinned tree once (a stamp records it) and checks it against the pins.
ensure_validator() {
    local want
    want=$(printf '%s\n' "${pinned[@]}" | sort)
    if [ "$(cat "$dir/.pinned" 2>/dev/null)" != "$want" ]; then
        command -v npm >/dev/null || "$repo/scripts/deps.sh" ci || return 1
        rm -rf "$dir" && mkdir -p "$dir" && echo '{"private": true}' >"$dir/package.json" ||
            return 1
        # No install script runs: what was fetched is checked before anything of it runs.
        (cd "$dir" && npm install --ignore-scripts --no-audit --no-fund --save-exact \
            "${pinned[@]%% *}") >"$dir/npm.log" 2>&1 || { cat "$dir/npm.log"; return 1; }
    fi
    [ "$(installed_tree)" = "$want" ] || {
        echo "installed: $(installed_tree)"
        echo "pinned:    $want"
        return 1
    }
    echo "$want" >"$dir/.pinned"
}

files=("$@")
[ $# -gt 0 ] || files=("$repo"/.github/workflows/*.yml)
out=$(ensure_validator 2>&1)
result "Workflows.ValidatorIsThePinnedPackage(action-validator $version)" $? "$out"
[ "$failed" -eq 0 ] || { suite_summary; exit; }
if [ ! -f "${files[0]}" ]; then
    result Workflows.Found 1 "no workflow in $repo/.github/workflows"
    suite_summary
    exit
fi
for f in "${files[@]}"; do
    out=$(cd "$repo" && node "$dir/node_modules/@action-validator/cli/cli.mjs" "$f" 2>&1)
    result "Workflows.MatchesTheSchema: ${f#"$repo"/}" $? "$out"
done
suite_summary
