#!/bin/sh
# Installs, once, every Debian package the project needs to build, run and test.
set -eu
PACKAGES="cmake g++ make pkg-config git procps util-linux
googletest libgtest-dev libgmock-dev libbenchmark-dev
android-liblog-dev android-libutils-dev android-libcutils-dev
bubblewrap fuse3 libfuse3-dev
libtiff-dev libcminpack-dev libssl-dev
clang libclang-rt-14-dev python3"

missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "setup: installing$missing"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing
fi
