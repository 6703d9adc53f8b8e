# shellcheck shell=bash
# Installing what a script lacks on a fresh Debian 12 (sourced, not run). apt-get asks nothing,
# and waits for the lock of another apt-get on a shared machine instead of failing; its output
# is appended to the log file that the caller names.

apt_updated=
# Refreshes the package lists, once per run. Usage: apt_update LOG
apt_update() {
  [[ -n $apt_updated ]] && return 0
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq </dev/null \
    >>"$1" 2>&1 || return 1
  apt_updated=1
}

# Installs those of the packages that are not installed yet, saying which on standard error. On
# failure it shows the end of what this call wrote to the log, and fails.
# Usage: ensure_packages LOG PACKAGE...
ensure_packages() {
  local log=$1 p
  shift
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if ((EUID != 0)); then
    echo "run as root to install ${missing[*]}" >&2
    return 1
  fi
  echo "installing ${missing[*]} (apt-get's output: $log)" >&2
  mkdir -p "$(dirname "$log")"
  local before=0
  [[ -f $log ]] && before=$(stat -c %s "$log")
  if ! apt_update "$log" ||
    ! DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
      --no-install-recommends "${missing[@]}" </dev/null >>"$log" 2>&1; then
    tail -c +$((before + 1)) "$log" | tail -n 20 >&2
    echo "could not install ${missing[*]} (see $log)" >&2
    return 1
  fi
}
