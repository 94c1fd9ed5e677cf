#!/bin/sh
# Starts Chromium for the page tests. Chromium reads only one --disable-features switch, and
# playwright passes a list of its own: the lists are joined here into one. The binary is started
# directly, without the distribution launcher's extra flags.
off=
n=$#
while [ "$n" -gt 0 ]; do
  a=$1
  shift
  n=$((n - 1))
  case $a in
    --disable-features=*) off=${off:+$off,}${a#--disable-features=} ;;
    *) set -- "$@" "$a" ;;
  esac
done
exec "${VL_CHROMIUM:-/usr/lib/chromium/chromium}" ${off:+"--disable-features=$off"} "$@"
