#!/bin/sh
# A stand-in for uv: "tool install --python V open-webui==X" places the fake front end
# (CV_FAKE_WEBUI_SOURCE) as the launcher in UV_TOOL_BIN_DIR. Each call is written to
# "<managed folder>/uv-calls". CV_FAKE_UV_MODE=fail fails with a long output;
# CV_FAKE_UV_MODE=nolauncher succeeds without placing anything.
dir=$(dirname "$UV_TOOL_DIR")
echo "$* | UV_TOOL_DIR=$UV_TOOL_DIR UV_TOOL_BIN_DIR=$UV_TOOL_BIN_DIR UV_PYTHON_INSTALL_DIR=$UV_PYTHON_INSTALL_DIR UV_CACHE_DIR=$UV_CACHE_DIR" >> "$dir/uv-calls"
[ "$1 $2" = "tool install" ] || { echo "unexpected: $*"; exit 64; }
case "$CV_FAKE_UV_MODE" in
  fail)
    mkdir -p "$UV_TOOL_BIN_DIR" && echo "half" > "$UV_TOOL_BIN_DIR/open-webui"
    i=0
    while [ $i -lt 50 ]; do echo "resolving dependency number $i"; i=$((i + 1)); done
    echo "error: no matching distribution"
    exit 2;;
  nolauncher) exit 0;;
esac
mkdir -p "$UV_TOOL_DIR" "$UV_TOOL_BIN_DIR" || exit 1
cp "$CV_FAKE_WEBUI_SOURCE" "$UV_TOOL_BIN_DIR/open-webui" && chmod 755 "$UV_TOOL_BIN_DIR/open-webui"
