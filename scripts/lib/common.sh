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
# (debhelper's dh with the cmake buildsystem), the checks of the programs.
KELVO_DEB_PACKAGES=(
  dpkg-dev debhelper file binutils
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
# collection in contrib/ansible; minisign, the peer of the signature tests;
# tshark (with its Lua support) and tcpdump, which read and make the captures
# the dissector is tested on.
KELVO_TEST_PACKAGES=(
  xvfb openbox xdotool libxtst6 x11-utils
  weston qt6-wayland
  dbus dbus-bin at-spi2-core
  python3 python3-pyatspi python3-gi gir1.2-atspi-2.0
  imagemagick
  ansible-core
  minisign
  tshark tcpdump
)

# What scripts/test-fresh-root needs on this machine to make a minimal
# Debian root.
KELVO_FRESH_ROOT_PACKAGES=(debootstrap)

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
    kelvo_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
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
