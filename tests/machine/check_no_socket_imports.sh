#!/bin/sh
# Fails when a static library (nm -u) or a program (nm -D --undefined-only)
# imports a socket or name-resolution function.
set -eu
forbidden='^(socket|connect|bind|listen|accept|accept4|send|sendto|sendmsg|recv|recvfrom|recvmsg|getaddrinfo|gethostbyname)$'
status=0
for file in "$@"; do
    case "$file" in
        *.a) symbols=$(nm -u "$file") ;;
        *) symbols=$(nm -D --undefined-only "$file") ;;
    esac
    found=$(printf '%s\n' "$symbols" | awk '$1 == "U" { sub(/@.*/, "", $2); print $2 }' |
            grep -E "$forbidden" || true)
    if [ -n "$found" ]; then
        echo "$file imports: $found"
        status=1
    fi
done
exit $status
