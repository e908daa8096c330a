# Prints seeded random argument lists quoted by subprocess.list2cmdline (the
# C runtime's quoting rules) after a fixed program name, one case a line:
# the command line, then each argument, every field "x" + its bytes in hex.
import random
import subprocess

rng = random.Random(47)
alphabet = ' \t"\\\\ab\\\\'
for _ in range(5000):
    args = [''.join(rng.choice(alphabet) for _ in range(rng.randrange(8)))
            for _ in range(rng.randrange(6))]
    line = subprocess.list2cmdline(['C:\\tools\\prog.exe'] + args)
    print(' '.join('x' + text.encode().hex() for text in [line] + args))
