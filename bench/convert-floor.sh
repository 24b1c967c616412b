#!/bin/sh
# The floor of the conversion benchmark: the Info-ZIP work that kvunzip and
# kvzip do for each bag, run directly by a shell loop.  Run in a drive's
# root: every bag in MAILOUT is unpacked into a work directory, packed again
# stored (zip tests the new bag with unzip, as kvzip has it do, and removes
# the packed files), and the new bag takes the old one's place.
set -eu
mkdir -p KVOXWRK.FLR
for bag in MAILOUT/B*; do
  unzip -o -qq "$bag" -d KVOXWRK.FLR
  zip -q -m -0 -X -j -T MAILOUT/NEW.FLR KVOXWRK.FLR/*
  mv -f MAILOUT/NEW.FLR "$bag"
done
rmdir KVOXWRK.FLR
