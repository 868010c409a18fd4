#!/bin/sh
# Fails when the suite left a device, a mount or a process behind.
vdevice=$1
home=${VDEVICE_HOME:-/tmp/vdevice}
status=0
"$vdevice" gc >/dev/null
if grep -q " $home/" /proc/self/mounts; then
    echo "mounts left behind:"; grep " $home/" /proc/self/mounts; status=1
fi
for p in /proc/[0-9]*; do
    [ "$p" = "/proc/$$" ] && continue
    if tr '\0' '\n' < "$p/environ" 2>/dev/null | grep -qx "VDEVICE_HOME=$home"; then
        cmd=$(tr '\0' ' ' < "$p/cmdline" 2>/dev/null)
        case "$cmd" in *check_leftovers*|"") continue ;; esac
        echo "process left behind: ${p#/proc/} $cmd"; status=1
    fi
done
if [ -d "$home" ] && [ -n "$(ls -A "$home")" ]; then
    echo "files left behind in $home:"; ls -A "$home"; status=1
fi
[ $status -eq 0 ] && echo "nothing left behind"
exit $status
