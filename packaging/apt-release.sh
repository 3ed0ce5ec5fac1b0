#!/usr/bin/env bash
# Fetches another Debian release's packages with an apt configuration of its own (its own
# sources list, lists, cache and an empty dpkg status), leaving the machine's apt alone.
#
#   packaging/apt-release.sh DIR RELEASE ARCH download PKG...     .deb files into DIR/ARCH/debs
#   packaging/apt-release.sh DIR RELEASE ARCH unpack ROOT PKG...  PKGs and the libraries they
#                                                                 need, unpacked into ROOT
#   packaging/apt-release.sh DIR RELEASE ARCH source PKG          source package into DIR/ARCH/src
# RELEASE: bullseye, bookworm, bookworm-backports, trixie, sid. DIR is a cache folder (ARCH/
# in it holds that architecture's lists, cache and downloads, DIR/ARCH/debs).
set -euo pipefail

dir=$1 release=$2 arch=$3 cmd=$4
shift 4
# One configuration per architecture: lists of one do not serve another.
dir=$dir/$arch
base=${release%-backports}
mkdir -p "$dir"/{lists/partial,cache/archives/partial,debs,src,etc/preferences.d,etc/sources.list.d}
: >"$dir/status"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
{
    for t in deb deb-src; do
        echo "$t [arch=$arch signed-by=$keyring] http://deb.debian.org/debian $base main"
        [ "$release" = "$base" ] ||
            echo "$t [arch=$arch signed-by=$keyring] http://deb.debian.org/debian $release main"
    done
} >"$dir/etc/sources.list"
apt=(apt-get -q -o "Dir::Etc::SourceList=$dir/etc/sources.list"
     -o "Dir::Etc::SourceParts=$dir/etc/sources.list.d" -o "Dir::Etc::Preferences=$dir/etc/prefs"
     -o "Dir::Etc::PreferencesParts=$dir/etc/preferences.d" -o "Dir::State::Lists=$dir/lists"
     -o "Dir::State::status=$dir/status" -o "Dir::Cache=$dir/cache" -o APT::Architecture="$arch"
     -o APT::Architectures="$arch" -o Acquire::Languages=none -o APT::Sandbox::User=root)
update() { "${apt[@]}" update >"$dir/update.log" 2>&1 || { cat "$dir/update.log" >&2; exit 1; }; }
# Lists are refreshed once a day at most.
if [ -z "$(find "$dir/lists" -maxdepth 1 -name '*Packages*' -mtime -1 2>/dev/null | head -n 1)" ]; then
    update
fi
target=()
[ "$release" = "$base" ] || target=(-t "$release")
download() { (cd "$dir/debs" && "${apt[@]}" "${target[@]}" download "$@" >/dev/null); }

# The packages PKG... need at run time (Depends, recursively, first alternative), themselves
# included; apt's reason on stderr when they cannot be installed together.
closure() {
    "${apt[@]}" "${target[@]}" install --simulate --no-install-recommends "$@" 2>"$dir/closure.log" |
        sed -n 's/^Inst \([^ ]*\) .*/\1/p'
}

case "$cmd" in
download)
    download "$@" 2>/dev/null || { update && download "$@"; }
    ;;
unpack)
    root=$1
    shift
    mapfile -t pkgs < <(closure "$@")
    # sid drops a superseded .deb within hours, so lists of the same day may name files
    # that are gone: then once more with fresh lists.
    if [ ${#pkgs[@]} -eq 0 ] || ! download "${pkgs[@]}" 2>/dev/null; then
        update
        mapfile -t pkgs < <(closure "$@")
        [ ${#pkgs[@]} -gt 0 ] || { cat "$dir/closure.log" >&2; echo "apt-release: cannot resolve $*" >&2; exit 1; }
        download "${pkgs[@]}"
    fi
    mkdir -p "$root"
    for p in "${pkgs[@]}"; do
        deb=$( (ls -t "$dir/debs/${p}_"*"_$arch.deb" "$dir/debs/${p}_"*_all.deb 2>/dev/null || true) | head -n 1)
        [ -n "$deb" ] || { echo "apt-release: no .deb for $p" >&2; exit 1; }
        dpkg-deb -x "$deb" "$root"
    done
    # Releases with a merged /usr (Debian 12 on) ship /lib's files in usr/lib; their
    # base-files makes the links, which are not unpacked here.
    for d in lib lib64 bin sbin; do
        if [ ! -e "$root/$d" ] && [ -d "$root/usr/$d" ]; then ln -s "usr/$d" "$root/$d"; fi
    done
    printf '%s\n' "${pkgs[@]}" >"$root/.packages"
    ;;
source)
    (cd "$dir/src" && "${apt[@]}" "${target[@]}" source --download-only "$@" >/dev/null)
    ;;
*)
    echo "apt-release: unknown command $cmd" >&2
    exit 2
    ;;
esac
