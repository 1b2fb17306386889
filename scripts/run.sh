#!/usr/bin/env bash
# Installs what is needed, builds and starts the application (under Xvfb when
# there is no display).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
app=$build/tarnow-belfry
export PATH="$build/bin:$PATH"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # Xvfb has no GPU: WebKit's DMA-BUF renderer there never advances CSS
  # animations, so use its shared-memory path.
  export WEBKIT_DISABLE_DMABUF_RENDERER=1
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$app" "$@"
fi
exec "$app" "$@"
