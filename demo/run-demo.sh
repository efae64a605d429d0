#!/bin/sh
# Lays out a demo bundle whose "launcher-target" names a demo program
# directory, starts the launcher in it the way the system would, then shows
# what happens when the program directory is missing.
set -u
launcher=$1
korvane=$2
out=$3

rm -rf "$out"
mkdir -p "$out/Demo.app/Contents/MacOS" "$out/Demo.app/Contents/Resources" "$out/program"
cp "$launcher" "$out/Demo.app/Contents/MacOS/Demo"
cp "$korvane" "$out/program/korvane"
printf '%s\n' "$out/program" > "$out/Demo.app/Contents/Resources/launcher-target"

echo "== Demo.app: launcher-target names $out/program"
"$out/Demo.app/Contents/MacOS/Demo" &
pid=$!
wait $pid
echo "== the launcher was started as pid $pid and ended with status $?"

mkdir -p "$out/Broken.app/Contents/MacOS" "$out/Broken.app/Contents/Resources"
cp "$launcher" "$out/Broken.app/Contents/MacOS/Broken"
printf '%s\n' "$out/no-such-program" > "$out/Broken.app/Contents/Resources/launcher-target"
echo
echo "== Broken.app: launcher-target names $out/no-such-program"
"$out/Broken.app/Contents/MacOS/Broken"
echo "== the launcher showed the failure dialog and ended with status $?"
