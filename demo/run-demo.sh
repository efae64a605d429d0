#!/bin/sh
# Starts the demo bundles' launchers by their paths inside the bundles, the way
# the system does when the user opens them: first one whose launcher-target
# names the demo program directory, then one whose program directory is missing,
# and lets launcher-check say why that one did not start.
set -u
demo=$1
broken=$2
check=$3

echo "== Demo.app: launcher-target names $(cat "$demo/Contents/Resources/launcher-target")"
"$demo/Contents/MacOS/Demo" &
pid=$!
wait $pid
echo "== the launcher was started as pid $pid and ended with status $?"

echo
echo "== Broken.app: launcher-target names $(cat "$broken/Contents/Resources/launcher-target")"
"$broken/Contents/MacOS/Broken"
echo "== the launcher showed the failure dialog and ended with status $?"

echo
echo "== launcher-check $broken"
"$check" "$broken"
echo "== launcher-check ended with status $? (1: the launcher shows the failure dialog)"
