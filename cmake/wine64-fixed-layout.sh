#!/bin/sh
# Runs Debian's 64-bit Wine loader without address space randomization.
# The loader is linked at a fixed address (0x7d000000) just below the page
# every Wine process must map for itself at 0x7ffe0000, and the kernel puts
# the loader's heap anywhere in the 1 GiB above it: about one start in five
# thousand finds its heap over that page, and the new process dies before it
# runs ("failed to map the shared user data"; its parent's CreateProcess
# fails with error 1359). Without randomization the heap follows the loader.
# The processes Wine starts inherit the setting.
exec setarch "$(uname -m)" -R /usr/lib/wine/wine64 "$@"
