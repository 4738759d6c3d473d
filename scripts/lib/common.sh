# Shared by scripts/run, scripts/test and scripts/bench: installs the Debian
# packages the build needs (only those missing) and configures a build folder.

KELVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

KELVO_PACKAGES=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libgtest-dev libgmock-dev
  libcanberra-dev sound-theme-freedesktop
  iproute2 util-linux
)

# What the tests need besides: the operator tier's X display, window manager
# and XTest input, the accessibility bus with Debian's pyatspi, screenshots.
KELVO_TEST_PACKAGES=(
  xvfb openbox xdotool libxtst6 x11-utils
  dbus dbus-bin at-spi2-core
  python3 python3-pyatspi python3-gi gir1.2-atspi-2.0
  imagemagick
)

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

# kelvo_configure <build dir> [cmake option...]
kelvo_configure() {
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$KELVO_ROOT" -B "$dir" -G Ninja "$@"
  fi
}
