#!/bin/sh
# The same hand-over written as a shell script: read the first line of
# launcher-target, check for korvane, cd there and exec it.
IFS= read -r dir < "${0%/MacOS/*}/Resources/launcher-target" || [ -n "$dir" ] || exit 1
[ -f "$dir/korvane" ] || exit 1
cd "$dir" && exec "$dir/korvane" "$dir/korvane"
