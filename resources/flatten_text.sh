#!/bin/sh
# Turns the text of the help illustration into outlines, so that the build does not depend
# on which fonts the building machine has. Run by hand after editing svg/sysaudio_text.svg
# (needs rsvg-convert and the WenQuanYi Micro Hei font), then commit svg/sysaudio.svg.
set -eu
cd "$(dirname "$0")/svg"
rsvg-convert -f svg sysaudio_text.svg -o sysaudio.svg
