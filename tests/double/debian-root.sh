#!/usr/bin/env bash
# Unpacks some packages of another Debian release, with every library they need, into one
# folder, so that release's programs run on this machine through that folder's own dynamic
# loader. The machine's apt state is left alone: a private apt configuration inside the
# folder's cache fetches the packages (apt-get download) and dpkg-deb unpacks them.
#
#   tests/double/debian-root.sh SUITE ARCH ROOT PACKAGE...
#
# e.g. `trixie amd64 ~/.cache/kolvar/double/puredata64-trixie puredata64-core`. Prints ROOT
# on success. Done once: a finished ROOT holds .complete listing what it was made from, and a
# later call with the same arguments only prints it.
set -euo pipefail

if [ $# -lt 4 ]; then
    echo "usage: $0 SUITE ARCH ROOT PACKAGE..." >&2
    exit 2
fi
suite=$1 arch=$2 root=$3
shift 3
wanted="$suite $arch $*"
if [ -f "$root/.complete" ] && [ "$(cat "$root/.complete")" = "$wanted" ]; then
    echo "$root"
    exit 0
fi

apt_dir="$root.apt"
rm -rf "$root" "$apt_dir"
mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,sources.list.d,state,debs}
touch "$apt_dir/status"
cat >"$apt_dir/sources.list" <<EOF
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main
EOF
apt=(apt-get -q -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d" -o "Dir::State=$apt_dir/state"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::status=$apt_dir/status"
    -o "Dir::Cache=$apt_dir/cache" -o Acquire::Languages=none
    -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
    -o APT::Install-Recommends=false)
# As root, apt hands downloads to the _apt user, who cannot write into root's cache.
[ "$(id -u)" -ne 0 ] || apt+=(-o APT::Sandbox::User=root)

"${apt[@]}" update >"$apt_dir/update.log" 2>&1 || {
    cat "$apt_dir/update.log" >&2
    exit 1
}
# With an empty package status every dependency, down to the C library, is "to install":
# the simulated install names the whole closure.
mapfile -t closure < <("${apt[@]}" -s install "$@" 2>"$apt_dir/resolve.log" |
    awk '$1 == "Inst" { print $2 }')
if [ ${#closure[@]} -eq 0 ]; then
    cat "$apt_dir/resolve.log" >&2
    exit 1
fi
(cd "$apt_dir/debs" && "${apt[@]}" download "${closure[@]}" >"$apt_dir/download.log" 2>&1) || {
    cat "$apt_dir/download.log" >&2
    exit 1
}
mkdir -p "$root"
for deb in "$apt_dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$root"
done
rm -rf "$apt_dir"
echo "$wanted" >"$root/.complete"
echo "$root"
