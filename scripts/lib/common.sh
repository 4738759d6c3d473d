# SPDX-License-Identifier: GPL-3.0-or-later
# Shared by scripts/run, scripts/test, scripts/bench, scripts/release-check and
# scripts/test-fresh-root: installs the Debian packages the build needs (only
# those missing) and configures a build folder.

KELVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

KELVO_PACKAGES=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libgtest-dev libgmock-dev
  libcanberra-dev sound-theme-freedesktop
  libsqlite3-dev libsodium-dev libpcap-dev
  iproute2 util-linux
  python3 groff-base
)

# What scripts/deb needs besides: cpack's and the source package's builds
# (debhelper's dh with the cmake buildsystem), the checks of the programs,
# git for the tracked files and the last commit's time; build-essential, which
# dpkg-buildpackage requires of every build.
KELVO_DEB_PACKAGES=(
  build-essential dpkg-dev debhelper file binutils git
)

# What scripts/release-check needs besides: the other compiler, the package
# builds, the validators and GIO for the "Open with" check.
KELVO_RELEASE_PACKAGES=(
  clang "${KELVO_DEB_PACKAGES[@]}" lintian
  desktop-file-utils appstream shared-mime-info
  python3-gi gir1.2-glib-2.0
)

# What scripts/bench adds: minisign, the peer kelvo-verify-bench measures
# kelvo-pkg verify against.
KELVO_BENCH_PACKAGES=(
  minisign
)
# What the tests need besides: the operator tier's X display, window manager
# and XTest input, weston and Qt's Wayland plugin for its Wayland leg, the
# accessibility bus with Debian's pyatspi, screenshots; Ansible for the
# collection in contrib/ansible, and SSH for its test across site hosts;
# minisign, the peer of the signature tests; promtool (in prometheus), the
# checker of the tools' metrics; tshark (with its Lua support) and tcpdump,
# which read and make the captures the dissector is tested on.
KELVO_TEST_PACKAGES=(
  xvfb openbox xdotool libxtst6 x11-utils
  weston qt6-wayland
  dbus dbus-bin at-spi2-core
  python3 python3-pyatspi python3-gi gir1.2-atspi-2.0
  imagemagick
  ansible-core openssh-server openssh-client
  minisign
  prometheus
  tshark tcpdump
)

# What scripts/test-fresh-root needs on this machine to make a minimal
# Debian root.
KELVO_FRESH_ROOT_PACKAGES=(debootstrap)

# Packages that bring a network service which Debian starts and enables on
# install. The tests need only their programs (sshd, promtool) and start
# sshd themselves inside their own network namespaces, so a machine that
# gets them from these scripts must not end up with a daemon listening:
# see kelvo_install_packages.
# Each entry: a package and, after the colon, its units.
KELVO_SERVICE_PACKAGES=(openssh-server:ssh.service,ssh.socket prometheus:prometheus.service)

kelvo_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# kelvo_install_packages [extra package...]
kelvo_install_packages() {
  local missing=() pkg
  for pkg in "${KELVO_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    kelvo_sudo apt-get update -q
    if [ -n "$(kelvo_service_units "${missing[@]}")" ]; then
      kelvo_install_quietly "${missing[@]}"
    else
      kelvo_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
  fi
}

# kelvo_service_units package... : the units of those that are service
# packages, one a line; nothing when none is.
kelvo_service_units() {
  local pkg entry
  for pkg in "$@"; do
    for entry in "${KELVO_SERVICE_PACKAGES[@]}"; do
      if [ "$pkg" = "${entry%%:*}" ]; then
        tr ',' '\n' <<< "${entry#*:}"
      fi
    done
  done
}

# kelvo_install_quietly package... : installs them with no service started
# and none left enabled. While apt runs, a policy-rc.d that refuses every
# start (exit status 101, which invoke-rc.d and deb-systemd-invoke obey)
# stands in /usr/sbin, unless the machine has its own (a container's, which
# already refuses); afterwards the service packages' units are disabled, so
# that no boot starts them either. Only a package these scripts install is
# so treated: a service the machine had before is left as it was.
kelvo_install_quietly() {
  local policy=/usr/sbin/policy-rc.d ours=
  if [ ! -e "$policy" ]; then
    kelvo_sudo sh -c "printf '#!/bin/sh\n# kelvo scripts: no service starts while they install packages\nexit 101\n' > $policy && chmod 755 $policy"
    ours=1
    # Gone again also when the install is interrupted.
    trap "kelvo_sudo rm -f $policy" EXIT
  fi
  local status=0 units
  kelvo_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" || status=$?
  if [ -n "$ours" ]; then
    kelvo_sudo rm -f "$policy"
    trap - EXIT
  fi
  mapfile -t units < <(kelvo_service_units "$@")
  if [ -d /run/systemd/system ] && command -v systemctl > /dev/null; then
    kelvo_sudo systemctl disable --now "${units[@]}" 2> /dev/null || true
    echo "Disabled ${units[*]}: the tests run what they need themselves (sshd inside their own network namespaces)."
  fi
  return $status
}

# kelvo_ctest_isolated <build dir> [ctest option...]
# Runs ctest in the build folder inside a private network namespace that has
# only loopback, so that no datagram can leave this machine.
kelvo_ctest_isolated() {
  local dir="$1"; shift
  local run_ctest='ip link set lo up && cd "$0" && ctest --output-on-failure "$@"'
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    unshare --net bash -c "$run_ctest" "$dir" "$@"
  elif unshare -rn true 2>/dev/null; then
    unshare -rn bash -c "$run_ctest" "$dir" "$@"
  else
    echo "cannot make a private network namespace (unshare --net and unshare -rn both failed);" \
         "running the tests in the normal network. They only use 127.0.0.0/8." >&2
    (cd "$dir" && ctest --output-on-failure "$@")
  fi
}

# kelvo_configure <build dir> [cmake option...]
# Configures a new build folder, and an existing one again when the script
# asks for other options than last time (a new option reaches old folders).
kelvo_configure() {
  local dir="$1"; shift
  local stamp="$dir/.kelvo-configure-options"
  if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$*" ]; then
    cmake -S "$KELVO_ROOT" -B "$dir" -G Ninja "$@"
    printf '%s' "$*" >"$stamp"
  fi
}
