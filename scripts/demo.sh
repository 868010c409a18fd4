#!/bin/sh
# The main job: brings up a virtual phone, shows it working, takes it down.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" >/dev/null
vdevice="$top/build/vdevice/vdevice"
name=demo$$
step() { printf '\n== %s\n' "$*"; }

step "vdevice up $name"
"$vdevice" up "$name"
trap '"$vdevice" down "$name"' EXIT

step "application processor: properties"
"$vdevice" run -d "$name" -- sh -c 'getprop ro.hardware; getprop ro.build.type; setprop persist.demo.hello world; getprop persist.demo.hello'
step "co-processor: its own store"
"$vdevice" corvel -d "$name" resume
"$vdevice" run -d "$name" --cp -- getprop ro.hardware
"$vdevice" corvel -d "$name" suspend

step "fake kernel: an attribute change wakes a poll"
fifo=$(mktemp -u); mkfifo "$fifo"
"$vdevice" run -d "$name" -- "$top/build/vdevice/testing/pollattr" /sys/kernel/vdevice/test_attr 10000 >"$fifo" &
exec 3<"$fifo"; rm "$fifo"
read -r armed <&3; echo "$armed"
"$vdevice" sysfs set -d "$name" /sys/kernel/vdevice/test_attr "1
"
cat <&3; exec 3<&-
wait
echo

step "co-processor: qoticlient -a (resume, activate, freeze)"
"$vdevice" run -d "$name" -- qoticlient -a
"$vdevice" corvel -d "$name" status

step "co-processor: a test through the test service; its log pulled back"
"$vdevice" run -d "$name" -- sh -c 'qoticlient -c "sh -c \"uname -n; exit 3\"" -l /data/qoti/demo.log -t 10; echo "qoticlient exit status $?"; cat /data/qoti/demo.log'

step "co-processor: boot test (two passes, no pauses)"
"$vdevice" run -d "$name" -- corvel_boot_test -i 2 -s -1 2>/dev/null | grep -E "^\[ +(OK|PASSED|FAILED) "

step "co-processor: qoticlient -d (unfreeze, suspend)"
"$vdevice" run -d "$name" -- qoticlient -d
"$vdevice" corvel -d "$name" status

step "burst pipeline: halvo_client_test captures the recorded burst and compares with the golden image"
"$vdevice" run -d "$name" -- /data/nativetest64/halvo_client_test/halvo_client_test \
    --gtest_filter='*Connect*:*CaptureSingleYuv*' 2>&1 | grep -E "diffRatio|^\[ +(OK|PASSED|FAILED) "

step "sensor hub: imutool streams the accelerometer lying flat, screen up (Z +9.81); hubprobe runs its checks"
"$vdevice" hub -d "$name" pose 0 0 -1
"$vdevice" run -d "$name" -- imutool 3 a | grep -E "Accel X|Test Passed"
"$vdevice" run -d "$name" -- hubprobe -d 1 | grep -E "^(ID=|All tests passed)" | sed -n '1,2p;$p'

step "fingerprint: the service and the statistics stand-in, as the service manager lists them"
"$vdevice" run -d "$name" -- lshal
fp="$vdevice run -d $name -- vek_fp_cmd"
step "fingerprint: enrol finger 5 (it rests on the sensor; six samples)"
"$vdevice" finger -d "$name" touch 5
$fp -g 0 -p /data/vendor enroll 0 | sed 's/ @[0-9]*$//'
step "fingerprint: unlock with it (the token verifies with the per-boot key)"
$fp authenticate 0 4242 | sed 's/ @[0-9]*$//'
step "fingerprint: another finger is rejected"
"$vdevice" finger -d "$name" touch 9
$fp authenticate 0 | sed "s/ @[0-9]*$//"
step "fingerprint: swipes while idle are arrow keys on uinput-vek"
"$vdevice" finger -d "$name" lift
"$vdevice" input -d "$name" events --clear >/dev/null
"$vdevice" finger -d "$name" swipe left
"$vdevice" finger -d "$name" swipe down
for i in $(seq 100); do
    [ "$("$vdevice" input -d "$name" events | wc -l)" -ge 6 ] && break
    sleep 0.05
done
"$vdevice" input -d "$name" list
"$vdevice" input -d "$name" events
step "fingerprint: remove it, enumerate"
$fp remove 0 0 | sed 's/ @[0-9]*$//'
$fp enumerate | sed 's/ @[0-9]*$//'
step "fingerprint: the service's log"
"$vdevice" logcat -d "$name" | grep -E "vek_hidl|vek_fingerprint_hal" | tail -n 8

step "processes in the device (private PID namespace)"
"$vdevice" run -d "$name" -- ps -e -o pid,comm

step "device log"
"$vdevice" logcat -d "$name" | tail -n 5

step "vdevice down $name"
trap - EXIT
"$vdevice" down "$name"
echo "done"
