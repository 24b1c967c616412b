#!/bin/sh
# The floor of the conversion benchmark: the Info-ZIP work that kvunzip and
# kvzip do for each bag, run directly by a shell loop.  Run in a drive's
# root: every bag in MAILOUT is unpacked into a work directory, packed again
# stored (zip tests the new bag with unzip, as kvzip has it do, and removes
# the packed files), and the new bag takes the old one's place.
#   convert-floor.sh            the plain floor: nothing flushed to disk
#   convert-floor.sh --durable  the same safe work as kvzip's: the new bag
#                               flushed before it is moved, and MAILOUT after
set -eu
durable=false
[ "${1:-}" = --durable ] && durable=true
mkdir -p KVOXWRK.FLR
for bag in MAILOUT/B*; do
  unzip -o -qq "$bag" -d KVOXWRK.FLR
  zip -q -m -0 -X -j -T MAILOUT/NEW.FLR KVOXWRK.FLR/*
  if $durable; then sync MAILOUT/NEW.FLR; fi
  mv -f MAILOUT/NEW.FLR "$bag"
  if $durable; then sync MAILOUT; fi
done
rmdir KVOXWRK.FLR
