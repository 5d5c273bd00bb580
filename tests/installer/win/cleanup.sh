#!/usr/bin/env bash
# Stops the Wine server of this run's prefix. Arguments: work folder, Wine loader.
work=$1 wine=$2
WINEPREFIX="$work/prefix" "$(dirname "$wine")/wineserver" -k 2>/dev/null
exit 0
