#!/bin/sh
# Runs a command inside a fresh network namespace that holds only a live loopback
# interface, so ICE can only ever pick 127.0.0.1 and nothing leaves the machine.
# GLib is built without frame pointers: only the slow unwinder shows LeakSanitizer
# where GLib's one-time allocations come from, which tests/lsan.supp relies on.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
export ASAN_OPTIONS
exec unshare --net -- sh -c 'ip link set lo up && OXAE_RTC_LOCAL_ADDRESS=127.0.0.1 exec "$@"' loopback "$@"
