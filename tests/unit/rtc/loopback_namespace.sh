#!/bin/sh
# Runs a command inside a fresh network namespace that holds only a live loopback
# interface, so ICE can only ever pick 127.0.0.1 and nothing leaves the machine.
exec unshare --net -- sh -c 'ip link set lo up && OXAE_RTC_LOCAL_ADDRESS=127.0.0.1 exec "$@"' loopback "$@"
