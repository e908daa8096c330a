#!/bin/sh
# Fails when a static library (nm -u) or a program (nm -D --undefined-only)
# imports a socket or name-resolution function, or when a static library
# imports a clock, time or random function: the machine's libraries must see
# no host time or chance, while the programs around them may log times.
set -eu
sockets='^(socket|connect|bind|listen|accept|accept4|send|sendto|sendmsg|recv|recvfrom|recvmsg|socketpair|getaddrinfo|getnameinfo|gethostname|gethostbyname|gethostbyname_r)$'
chance='^(time|clock|clock_gettime|gettimeofday|ftime|timespec_get|localtime|localtime_r|gmtime|gmtime_r|mktime|rand|rand_r|random|srand|srandom|drand48|lrand48|getrandom|getentropy|arc4random|_ZNSt6chrono.*clock3now.*|_ZNSt13random_device.*)$'
status=0
for file in "$@"; do
    case "$file" in
        *.a) symbols=$(nm -u "$file"); forbidden="$sockets|$chance" ;;
        *) symbols=$(nm -D --undefined-only "$file"); forbidden="$sockets" ;;
    esac
    found=$(printf '%s\n' "$symbols" | awk '$1 == "U" { sub(/@.*/, "", $2); print $2 }' |
            grep -E "$forbidden" || true)
    if [ -n "$found" ]; then
        echo "$file imports: $found"
        status=1
    fi
done
exit $status
