#!/usr/bin/env bash
# Builds the Debian package of the helper, brindle-hid-helper_<version>_amd64.deb, from debian/
# with dpkg-buildpackage (debhelper's cmake build system), in a temporary copy of the tree.
# The version names the commit; the package's timestamps are the commit's (SOURCE_DATE_EPOCH), so
# two builds of one commit give the same bytes. Checks every package it makes: the helper's mode
# and owner, the computed dependencies, the manual page (man --warnings) and the helper's hardening
# (scripts/ci/check_binary.sh). Installs its tools on Debian 12 (run as root).
#
# Usage: bash scripts/package.sh [--check] [OUT_DIR]      (OUT_DIR defaults to build/package)
#   --check  also build a second time in another folder and require identical bytes, and run
#            lintian (no error, no warning that the package does not override)
# A clean tree whose package is already in OUT_DIR is not built again (without --check): the
# build is reproducible, so it would give the same bytes. The last line of the output is the
# package's path.
set -euo pipefail

die() {
  echo "package: $*" >&2
  exit 1
}
say() { echo "package: $*" >&2; }

repo=$(cd "$(dirname "$0")/.." && pwd)
check=
out=
while (($#)); do
  case "$1" in
    --check) check=1 ;;
    -h | --help)
      sed -n '2,14p' "$0"
      exit 0
      ;;
    -*) die "unknown option $1" ;;
    *) out=$1 ;;
  esac
  shift
done
out=${out:-$repo/build/package}
name=brindle-hid-helper
arch=amd64
start=$EPOCHREALTIME
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

# --- tools ----------------------------------------------------------------------------------------
packages=(build-essential cmake ninja-build debhelper dpkg-dev man-db python3 binutils)
[[ -n $check ]] && packages+=(lintian)
source "$repo/scripts/lib/debian_packages.sh"
ensure_packages "$repo/build/apt.log" "${packages[@]}" || die "cannot install the packaging tools"

# --- version: the commit, and whether the tree has changes beyond it ----------------------------
cd "$repo"
# A clone owned by another user (as CI's may be) is still ours to read.
git() { command git -c safe.directory="$repo" "$@"; }
git rev-parse --verify -q HEAD >/dev/null || die "$repo is not a git checkout with a commit"
commit=$(git rev-parse HEAD)
epoch=$(git log -1 --format=%ct HEAD)
version="0.0~git$(date -u -d "@$epoch" +%Y%m%d.%H%M%S).${commit:0:12}"
entry="Commit $commit."
dirty=
if [[ -n $(git status --porcelain --untracked-files=normal) ]]; then
  dirty=1
  version+="+dirty"
  entry="Commit $commit, with uncommitted changes."
  say "the tree has uncommitted changes: version $version names no exact commit"
fi
deb_name=${name}_${version}_${arch}.deb

if [[ -z $check && -z $dirty && -f $out/$deb_name ]]; then
  say "$out/$deb_name is up to date (commit ${commit:0:12})"
  echo "$out/$deb_name"
  exit 0
fi

# The manual page's source first: a warning fails here, before a build.
warnings=$(MANWIDTH=80 man --warnings -l doc/hid_helper.8 2>&1 >/dev/null)
[[ -z $warnings ]] || die "man warns about doc/hid_helper.8: $warnings"

# --- build ----------------------------------------------------------------------------------------
# Everything that reaches the package is fixed here or comes from the commit: the timestamps
# (SOURCE_DATE_EPOCH, also the changelog's date), the locale, the time zone and the umask.
export SOURCE_DATE_EPOCH=$epoch LC_ALL=C.UTF-8 TZ=UTC
export DEB_BUILD_OPTIONS="noddebs nocheck parallel=$(nproc)"
umask 022
stages=()
# The folders of the builds that succeeded; a failed build's folder is kept with its log.
cleanup() { if ((${#stages[@]})); then rm -rf "${stages[@]}"; fi; }
trap cleanup EXIT

# Builds the package in a fresh temporary folder and prints the folder's path (a command
# substitution runs it: the caller adds the folder to `stages`).
build_once() {
  local stage src
  stage=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
  src=$stage/$name-$version
  mkdir "$src"
  # Every file gets the commit's time: a checkout's own times would reach the package.
  if [[ -z $dirty ]]; then
    # The commit itself, so that an edit made while this runs cannot reach the package.
    git archive --format=tar "$commit" | tar -xf - -C "$src"
  else
    # The tree as it is: tracked files with their changes, and new files that git does not ignore.
    git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do
        if [[ -e $f || -L $f ]]; then printf '%s\0' "$f"; fi
      done |
      tar --null -T - --mtime="@$epoch" -cf - | tar -xf - -C "$src"
  fi
  cat >"$src/debian/changelog" <<EOF
$name ($version) unstable; urgency=medium

  * $entry

 -- Brindle security team <security@brindle.example>  $(date -u -R -d "@$epoch")
EOF
  if ! (cd "$src" && dpkg-buildpackage -b --no-sign) >"$stage/build.log" 2>&1; then
    tail -n 30 "$stage/build.log" >&2
    die "dpkg-buildpackage failed (the log above is the end of $stage/build.log)"
  fi
  [[ -f $stage/$deb_name ]] || die "dpkg-buildpackage left no $deb_name"
  echo "$stage"
}

first=$(build_once)
stages+=("$first")
deb=$first/$deb_name
say "built $deb_name in $(since "$start") s"

# --- checks ---------------------------------------------------------------------------------------
listing=$(dpkg-deb -c "$deb")
grep -Eq '^-rwsr-xr-x root/root .* \./usr/libexec/brindle/hid_helper$' <<<"$listing" ||
  die "the helper is not -rwsr-xr-x root/root: $(grep hid_helper <<<"$listing")"
grep -Eq '^drwxr-xr-x root/root .* \./usr/libexec/brindle/$' <<<"$listing" ||
  die "/usr/libexec/brindle is not drwxr-xr-x root/root"
for f in usr/share/man/man8/hid_helper.8.gz usr/share/doc/$name/copyright \
  usr/share/doc/$name/README.md.gz usr/share/doc/$name/SECURITY.md.gz; do
  grep -q " \./$f\$" <<<"$listing" || die "the package lacks /$f"
done
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || die "Depends is '$depends', not libc6 alone"

root=$first/root
dpkg-deb -x "$deb" "$root"
warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man8/hid_helper.8.gz" 2>&1 >/dev/null)
[[ -z $warnings ]] || die "man warns about hid_helper(8): $warnings"

# The packaged helper, with the compile commands of its build, in the layout check_binary.sh reads.
mkdir -p "$first/check/bin"
cp -p "$root/usr/libexec/brindle/hid_helper" "$first/check/bin/"
cp "$first/$name-$version/obj-x86_64-linux-gnu/compile_commands.json" "$first/check/"
bash "$repo/scripts/ci/check_binary.sh" "$first/check" >&2

if [[ -n $check ]]; then
  second=$(build_once)
  stages+=("$second")
  sum1=$(sha256sum <"$deb" | cut -d' ' -f1)
  sum2=$(sha256sum <"$second/$deb_name" | cut -d' ' -f1)
  say "sha256 of the build in ${first##*/}: $sum1"
  say "sha256 of the build in ${second##*/}: $sum2"
  if [[ $sum1 != "$sum2" ]]; then
    diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$second/$deb_name") >&2 || true
    die "two builds of the same tree differ"
  fi
  say "two builds in different folders are identical"
  # By default lintian fails only on errors; here a warning fails too: each one is mended, or
  # overridden with its reason in debian/$name.lintian-overrides. Its note that it runs as root
  # is left out: building and checking as root is what CI does.
  status=0
  tags=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
  tags=$(grep -v '^running with root privileges is not recommended!$' <<<"$tags" || true)
  [[ -z $tags ]] || echo "$tags" >&2
  ((status == 0)) || die "lintian reports an error or a warning that is not overridden"
  say "lintian: no error, no warning that is not overridden"
fi

mkdir -p "$out"
find "$out" -maxdepth 1 -name "${name}_*.deb" -delete
cp "$deb" "$out/$deb_name"
say "$(grep hid_helper\$ <<<"$listing")"
say "done in $(since "$start") s"
echo "$out/$deb_name"
