#!/usr/bin/env bash
# The real-kernel suite (or, with --demo, the demo): boots Debian's own kernel in a QEMU guest,
# installs the helper there from its Debian package, and runs the scenarios against the real
# /dev/uhid, hidraw and FIDO client. Needs Debian 12 (it installs what it lacks with apt-get).
#
# Usage: bash e2e/run.sh [--demo | --bench[=WORD]] [--only NAME[,NAME...]] [BUILD_DIR]
#   BUILD_DIR  a finished build (default: build): e2e/bin/brindle, e2e/bin/e2e_runner; the helper
#              comes from the Debian package, which scripts/package.sh makes in BUILD_DIR/package
#   --only     run only the named scenarios (suite mode)
#   --bench    run the relay benchmark (bench/guest, built in BUILD_DIR/bench/bin) instead of the
#              scenarios and print its table; --bench=WORD passes --WORD to it (bench/run.sh)
# Environment: E2E_TIMEOUT (hard limit for the guest, seconds, default 300), E2E_VERBOSE=1 (show
# the whole guest console), E2E_SMP (the guest's processors, default 1), E2E_CEREMONIES (how many
# registrations and sign-ins the passkey scenarios run, default 10). Downloads are cached in
# BUILD_DIR/e2e-cache; the guest's console log is BUILD_DIR/e2e-guest/console.log.
set -euo pipefail

die() {
  echo "e2e: $*" >&2
  exit 1
}

repo=$(cd "$(dirname "$0")/.." && pwd)
mode=suite
only=
bench_args=
build=
while (($#)); do
  case "$1" in
    --demo) mode=demo ;;
    --bench) mode=bench ;;
    --bench=*)
      mode=bench
      bench_args=${1#--bench=}
      [[ $bench_args =~ ^[a-z-]+$ ]] || die "--bench=WORD takes lower-case letters and dashes"
      ;;
    --only)
      (($# >= 2)) || die "--only needs a list of scenario names"
      only=$2
      shift
      ;;
    -h | --help)
      sed -n '2,14p' "$0"
      exit 0
      ;;
    -*) die "unknown option $1" ;;
    *) build=$1 ;;
  esac
  shift
done
build=${build:-$repo/build}
[[ -d $build ]] || die "no build folder $build: build the project first"
build=$(cd "$build" && pwd)
cache=$build/e2e-cache
work=$build/e2e-guest
limit=${E2E_TIMEOUT:-300}
[[ $limit =~ ^[0-9]+$ && $limit -gt 0 ]] || die "E2E_TIMEOUT must be a number of seconds"
smp=${E2E_SMP:-1}
[[ $smp =~ ^[1-8]$ ]] || die "E2E_SMP must be a number of processors from 1 to 8"
ceremonies=${E2E_CEREMONIES:-}
[[ -z $ceremonies || $ceremonies =~ ^[1-9][0-9]{0,3}$ ]] || die "E2E_CEREMONIES must be a number from 1 to 9999"
mkdir -p "$cache" "$work" || die "cannot create $cache and $work"
wall_start=$EPOCHREALTIME

say() { echo "e2e: $*"; }
# Elapsed seconds since a $EPOCHREALTIME value, with one decimal.
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

# --- what the build must have produced -------------------------------------------------------
parent=$build/e2e/bin/brindle
runner=$build/e2e/bin/e2e_runner
preload=$build/e2e/bin/libpreload.so
bench_bin=$build/bench/bin
bench_programs=()
[[ $mode == bench ]] && bench_programs=("$bench_bin/bench_guest" "$bench_bin/brindle" \
  "$bench_bin/protocol_floor" "$bench_bin/direct_floor")
for f in "$parent" "$runner" "$preload" "${bench_programs[@]}"; do
  [[ -x $f ]] || die "missing $f: build the project first (cmake --build $build)"
done

# --- host packages ----------------------------------------------------------------------------
packages=(qemu-system-x86 busybox-static fido2-tools udev)
[[ $mode == bench ]] && packages+=(strace)
source "$repo/scripts/lib/debian_packages.sh"
ensure_packages "$work/apt.log" "${packages[@]}" || die "cannot install the suite's host packages"
refresh_lists() { apt_update "$work/apt.log" || die "apt-get update failed (see $work/apt.log)"; }
qemu=$(command -v qemu-system-x86_64) || die "qemu-system-x86_64 not found (package qemu-system-x86)"
busybox=/bin/busybox
if [[ ! -x $busybox ]] || ! "$busybox" --list | grep -x cpio >/dev/null; then
  die "no static busybox with cpio at $busybox (package busybox-static)"
fi
fido2_token=/usr/bin/fido2-token
[[ -x $fido2_token ]] || die "no $fido2_token (package fido2-tools)"
fido_id=
for f in /lib/udev/fido_id /usr/lib/udev/fido_id; do [[ -x $f ]] && fido_id=$f && break; done
[[ -n $fido_id ]] || die "no fido_id in /lib/udev (package udev)"

# --- Debian's kernel, unpacked without running its install scripts ----------------------------
resolve_kernel() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'
}
kpkg=$(resolve_kernel)
if [[ -z $kpkg ]]; then
  refresh_lists
  kpkg=$(resolve_kernel)
fi
[[ -n $kpkg ]] || die "cannot resolve the kernel package that linux-image-amd64 depends on"
find_deb() { find "$cache" -maxdepth 1 -name "${kpkg}_*.deb" | sort | tail -n 1; }
deb=$(find_deb)
if [[ -z $deb ]] || ! dpkg-deb --info "$deb" >/dev/null 2>&1; then
  [[ -n $deb ]] && rm -f "$deb"
  say "downloading $kpkg"
  if ! (cd "$cache" && apt-get download -q "$kpkg") >"$work/download.log" 2>&1; then
    # Stale package lists name a kernel that the mirror no longer has: refresh them once.
    [[ -z $apt_updated ]] || die "downloading $kpkg failed (see $work/download.log)"
    refresh_lists
    kpkg=$(resolve_kernel)
    [[ -n $kpkg ]] || die "cannot resolve the kernel package that linux-image-amd64 depends on"
    say "downloading $kpkg after refreshing the package lists"
    (cd "$cache" && apt-get download -q "$kpkg") >"$work/download.log" 2>&1 ||
      die "downloading $kpkg failed (see $work/download.log)"
  fi
  deb=$(find_deb)
  [[ -n $deb ]] || die "apt-get download left no ${kpkg}_*.deb in $cache"
  dpkg-deb --info "$deb" >/dev/null 2>&1 || die "$deb is not a valid Debian package"
fi
kroot=$cache/$kpkg
if [[ ! -f $kroot/.unpacked || $kroot/.unpacked -ot $deb ]]; then
  rm -rf "$kroot"
  dpkg -x "$deb" "$kroot" || die "cannot unpack $deb"
  touch "$kroot/.unpacked"
fi
vmlinuz=$(find "$kroot/boot" -maxdepth 1 -name 'vmlinuz-*' 2>/dev/null | head -n 1)
[[ -n $vmlinuz ]] || die "$kpkg has no kernel image in /boot"
kver=${vmlinuz##*/vmlinuz-}
moddir=
for d in "$kroot/lib/modules/$kver" "$kroot/usr/lib/modules/$kver"; do [[ -d $d ]] && moddir=$d && break; done
[[ -n $moddir ]] || die "$kpkg has no modules folder for $kver"

# --- the guest's initramfs ----------------------------------------------------------------------
root=$work/root
rm -rf "$root"
for d in bin etc proc sys dev tmp run home root lib/modules lib/udev usr/bin usr/lib/e2e \
  usr/libexec/brindle; do
  install -d -m 0755 "$root/$d"
done
cp "$busybox" "$root/bin/busybox"
for applet in $("$busybox" --list); do
  [[ -e $root/bin/$applet ]] || ln -s busybox "$root/bin/$applet"
done

for m in hid hid-generic uhid; do
  ko=$(find "$moddir" \( -name "$m.ko" -o -name "$m.ko.xz" -o -name "$m.ko.zst" \) | head -n 1)
  [[ -n $ko ]] || die "kernel $kver ($kpkg) has no module $m"
  case "$ko" in
    *.xz) xz -dc "$ko" >"$root/lib/modules/$m.ko" || die "cannot decompress $ko" ;;
    *.zst) zstd -qdc "$ko" >"$root/lib/modules/$m.ko" || die "cannot decompress $ko" ;;
    *) cp "$ko" "$root/lib/modules/$m.ko" ;;
  esac
done

# The helper from its Debian package: dpkg-deb -x, as root, keeps the package's owners and modes
# (root:root 4755 in a root:root 0755 folder). The parent root-owned 0755 in another folder.
# Ownership is set to root for every file when the archive is made.
[[ $mode == demo ]] && echo "Building the helper's Debian package (scripts/package.sh)..."
package_log=$work/package.log
helper_deb=$(bash "$repo/scripts/package.sh" "$build/package" 2>"$package_log") || {
  tail -n 20 "$package_log" >&2
  die "building the helper's package failed (see $package_log)"
}
[[ $mode == demo ]] || say "the helper from ${helper_deb##*/}"
dpkg-deb -x "$helper_deb" "$root" || die "cannot unpack $helper_deb"
[[ $(stat -c '%a %U:%G' "$root/usr/libexec/brindle/hid_helper") == '4755 root:root' ]] ||
  die "the package did not install the helper root:root 4755 (unpack it as root)"
install -m 0755 "$parent" "$root/usr/bin/brindle"
install -m 0755 "$runner" "$root/usr/lib/e2e/e2e_runner"
install -m 0755 "$preload" "$root/usr/lib/e2e/libpreload.so"
install -m 0755 "$fido2_token" "$root/usr/bin/fido2-token"
for tool in fido2-cred fido2-assert; do
  [[ -x /usr/bin/$tool ]] || die "no /usr/bin/$tool (package fido2-tools)"
  install -m 0755 "/usr/bin/$tool" "$root/usr/bin/$tool"
done
install -m 0755 "$fido_id" "$root/lib/udev/fido_id"
install -m 0755 "$repo/e2e/guest/init" "$root/init"
extra_bins=()
if [[ $mode == bench ]]; then
  # The bench parent is another "brindle", in a root-owned 0755 folder of its own.
  install -d -m 0755 "$root/usr/lib/bench" "$root/usr/lib/brindle-bench"
  install -m 0755 "$bench_bin/bench_guest" "$bench_bin/protocol_floor" "$bench_bin/direct_floor" \
    "$root/usr/lib/bench/"
  install -m 0755 "$bench_bin/brindle" "$root/usr/lib/brindle-bench/brindle"
  install -m 0755 "$(command -v strace)" "$root/usr/bin/strace"
  extra_bins=(usr/lib/bench/bench_guest usr/lib/bench/protocol_floor usr/lib/bench/direct_floor \
    usr/lib/brindle-bench/brindle usr/bin/strace)
fi

# The shared libraries of each program, at the paths where the dynamic loader looks for them.
copy_libs() {
  local out lib
  out=$(ldd "$1" 2>&1) || {
    [[ $out == *"not a dynamic executable"* ]] && return 0
    die "ldd $1 failed: $out"
  }
  ! grep -q 'not found' <<<"$out" || die "$1 needs a missing library: $(grep 'not found' <<<"$out" | head -n 1)"
  for lib in $(awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' <<<"$out"); do
    [[ -e $root$lib ]] || install -D -m 0755 "$(readlink -f "$lib")" "$root$lib" || die "cannot copy $lib"
  done
}
for bin in usr/bin/brindle usr/libexec/brindle/hid_helper usr/lib/e2e/e2e_runner usr/bin/fido2-token \
  usr/bin/fido2-cred usr/bin/fido2-assert lib/udev/fido_id "${extra_bins[@]}"; do
  copy_libs "$root/$bin"
done

cat >"$root/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
user:x:1000:1000:Ordinary User:/home/user:/bin/sh
EOF
cat >"$root/etc/group" <<'EOF'
root:x:0:
user:x:1000:
brindlekeep:x:1500:
EOF
cat >"$root/etc/nsswitch.conf" <<'EOF'
passwd: files
group: files
shadow: files
EOF
chmod 0644 "$root"/etc/*

initramfs=$work/initramfs.cpio
(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | "$busybox" cpio -o -H newc -R 0:0 2>/dev/null) \
  >"$initramfs" || die "cannot build the initramfs"
[[ -s $initramfs ]] || die "the initramfs is empty"

# --- boot -------------------------------------------------------------------------------------
accel=(-accel tcg)
accel_name="TCG software emulation"
if [[ -r /dev/kvm && -w /dev/kvm ]]; then
  accel=(-accel kvm -cpu host)
  accel_name=KVM
fi
append="console=ttyS0 panic=-1 loglevel=1 e2e.mode=$mode${only:+ e2e.only=$only}${bench_args:+ e2e.bench=$bench_args}"
append+="${ceremonies:+ e2e.ceremonies=$ceremonies}"
log=$work/console.log
if [[ $mode != demo ]]; then
  say "booting $kpkg with $accel_name, $smp processor(s) (hard limit ${limit} s)"
else
  echo "Booting a test machine with Debian's kernel $kver ($accel_name); this takes a few seconds..."
fi

plan=
passed=0
failed=0
summary=
abort=
finished=
qemu_status=
demo_result=
boot_start=$EPOCHREALTIME
while IFS= read -r line; do
  line=${line%$'\r'}
  # The firmware's terminal sequences can precede a marker on its line.
  [[ $line == *'E2E|'* ]] && line="E2E|${line#*E2E|}"
  case "$line" in
    'E2E|BOOTED|'*)
      booted_in=$(since "$boot_start")
      if [[ $mode != demo ]]; then
        say "guest booted in ${booted_in} s (guest kernel uptime ${line#E2E|BOOTED|} s)"
      else
        echo "The test machine is up (${booted_in} s)."
        echo
      fi
      ;;
    'E2E|PLAN|'*) plan=${line#E2E|PLAN|} ;;
    'E2E|PASS|'*)
      passed=$((passed + 1))
      rest=${line#E2E|PASS|}
      echo "PASS ${rest%%|*}: ${rest#*|}"
      ;;
    'E2E|FAIL|'*)
      failed=$((failed + 1))
      rest=${line#E2E|FAIL|}
      echo "FAIL ${rest%%|*}: ${rest#*|}"
      ;;
    'E2E|SUMMARY|'*) summary=${line#E2E|SUMMARY|} ;;
    'E2E|ABORT|'*) abort=${line#E2E|ABORT|} ;;
    'E2E|DONE|'*) finished=${line#E2E|DONE|} ;;
    'E2E|SAY|'*) echo "${line#E2E|SAY|}" ;;
    'E2E|DEMO|'*) demo_result=${line#E2E|DEMO|} ;;
    'E2E|BENCH|'*) echo "${line#E2E|BENCH|}" ;;
    'E2E|QEMU|'*) qemu_status=${line#E2E|QEMU|} ;;
    *) if [[ ${E2E_VERBOSE:-} == 1 ]]; then echo "  guest: $line"; fi ;;
  esac
done < <(
  {
    status=0
    timeout -k 10 "$limit" "$qemu" -nographic -no-reboot -m 512 -smp "$smp" "${accel[@]}" -net none \
      -kernel "$vmlinuz" -initrd "$initramfs" -append "$append" </dev/null \
      2>"$work/qemu-stderr.log" || status=$?
    # On a line of its own: the guest's last line may lack its end.
    printf '\nE2E|QEMU|%s\n' "$status"
  } | tee "$log"
)

problem=
if [[ $qemu_status == 124 || $qemu_status == 137 ]]; then
  problem="the guest did not finish within ${limit} s (hard timeout)"
elif [[ -n $abort ]]; then
  problem="the guest stopped early: $abort"
elif [[ -z $qemu_status ]]; then
  problem="lost the guest's output"
elif [[ $qemu_status != 0 ]]; then
  problem="qemu failed with status $qemu_status: $(head -c 300 "$work/qemu-stderr.log" | tr '\n' ' ')"
elif [[ -z $finished ]]; then
  problem="the guest ended before its init finished (kernel panic?)"
fi

if [[ $mode == bench ]]; then
  [[ -z $problem ]] || die "$problem; the guest's console log is $log"
  [[ $finished == 0\|* ]] || die "the benchmark failed; the guest's console log is $log"
  say "benchmark finished in $(since "$wall_start") s"
  exit 0
fi

if [[ $mode == demo ]]; then
  [[ -z $problem ]] || die "$problem; the guest's console log is $log"
  [[ $demo_result == ok ]] || die "the demo failed; the guest's console log is $log"
  echo
  echo "Done in $(since "$wall_start") s."
  exit 0
fi

if [[ -z $plan ]]; then
  [[ -n $problem ]] || problem="the scenario runner never started"
  die "$problem; the guest's console log is $log"
fi
((plan > 0)) || die "no scenario matched${only:+ --only $only}"
unreported=$((plan - passed - failed))
if ((unreported > 0)); then
  [[ -n $problem ]] || problem="the guest reported only $((passed + failed)) of $plan scenarios"
elif [[ -z $problem && $summary != "$passed|$failed" ]]; then
  problem="the guest's own count ($summary) differs from the result lines ($passed|$failed)"
fi
[[ -z $problem ]] || say "$problem"
# Each failed scenario's steps, as the guest logged them, so that a CI log alone explains it.
if ((failed > 0)); then
  tr -d '\r' <"$log" | awk '
    /^--- scenario / { n = 0; name = $3 }
    { if (n < 400) buf[n++] = $0 }
    index($0, "E2E|FAIL|" name "|") {
      print "e2e: steps of " name ":"
      for (i = (n > 60 ? n - 60 : 0); i < n - 1; i++) print "  " buf[i]
    }'
fi
if ((failed + unreported > 0)) || [[ -n $problem ]]; then
  say "the guest's console log (with each step's detail) is $log"
fi
say "suite finished in $(since "$wall_start") s"
echo "$passed passed, $((failed + unreported)) failed"
((failed + unreported == 0)) && [[ -z $problem ]]
