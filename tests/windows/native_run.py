"""ScourexNative64.exe under wine64 against the Linux build as the oracle.

For each row of native_runs.txt both programs run as that remover over the
same files in C:\\<remover>\\samples, with a log: the Linux program on its
stand-in machine, the Windows one in the wine prefix's drive_c. Each row has
its own folder, so the rows run side by side: the Windows program's
countdown, which no key ends under wine, is waited out once for the whole
table. The files are the synthetic samples (make-samples), mingw-built x86
and x64 programs, which the emulating removers follow in the machine, or
both. The logs must hold the same lines and the trees must end byte for
byte alike; healed files must equal their clean hosts. Wine has no keyboard
device, so the Windows program waits out its retries and its countdown. A
heal works on a copy beside the file, renamed over it through the folder's
handle, so the Windows program heals under wine as on Linux.
"""
import argparse
import concurrent.futures
import os
import pathlib
import shutil
import subprocess
import sys

TIMEOUT = 180  # seconds; the countdown alone takes 30


def tree(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*"))
            if p.is_file()}


def log_lines(path):
    text = path.read_bytes().decode("latin-1")
    return sorted(line for line in text.split("\r\n") if line)


def run_linux(program, arguments, root):
    # A user at the boot screen presses a key at the countdown.
    child = subprocess.Popen([str(program)] + arguments, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=dict(os.environ, SCOUREX_ROOT=str(root)))
    shown = b""
    answered = False
    try:
        while chunk := os.read(child.stdout.fileno(), 4096):
            shown += chunk
            if not answered and b"Press any key" in shown:
                child.stdin.write(b"k")
                child.stdin.close()
                answered = True
        return child.wait(timeout=TIMEOUT)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


# The mingw-built programs of the API tests that every emulating row scans.
PROGRAMS = ("clock", "crt_exit", "milestone")


def place_samples(kinds, linux_build, drive, hosts):
    """Writes the row's files to drive/samples; returns the folder of clean hosts."""
    (drive / "samples").mkdir(parents=True)
    if "synthetic" in kinds:
        subprocess.run([str(linux_build / "tests/support/make-samples"), str(drive / "samples"),
                        str(hosts)], check=True, stdout=subprocess.DEVNULL)
    if "programs" in kinds:
        for name in PROGRAMS:
            for build in ("x86", "x64"):
                shutil.copyfile(linux_build / f"tests/api/programs/{name}-{build}.exe",
                                drive / f"samples/{name}-{build}.exe")
    return hosts


def run_row(remover, kinds, wine, linux_build, native, scratch):
    failures = []
    machine = scratch / "linux"
    linux_drive = machine / "drive_c" / remover
    hosts = place_samples(kinds, linux_build, linux_drive, scratch / "hosts")
    (scratch / "bin").mkdir(parents=True, exist_ok=True)
    link = scratch / f"bin/{remover}"
    link.symlink_to(linux_build / "native/ScourexNative64")
    if run_linux(link, ["-log", f"C:/{remover}/scourex.log", f"C:/{remover}/samples"],
                 machine) != 0:
        failures.append("the Linux program failed")

    wine_drive = pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c" / remover
    shutil.rmtree(wine_drive, ignore_errors=True)
    place_samples(kinds, linux_build, wine_drive, scratch / "hosts-wine")
    shutil.copyfile(native, wine_drive / f"{remover}.exe")
    try:
        subprocess.run([wine, f"C:\\{remover}\\{remover}.exe", "-log",
                        f"C:\\{remover}\\scourex.log", f"C:\\{remover}\\samples"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=TIMEOUT, check=True)
    except (subprocess.TimeoutExpired, subprocess.CalledProcessError) as error:
        failures.append(f"the Windows program: {error}")

    linux_log = log_lines(linux_drive / "scourex.log")
    wine_log = log_lines(wine_drive / "scourex.log") if (wine_drive / "scourex.log").exists() else []
    if "synthetic" in kinds and not any(line.endswith(("\tCleaned", "\tDeleted"))
                                       for line in linux_log):
        failures.append(f"the run cleaned or deleted nothing: {linux_log}")
    if "programs" in kinds and not any(line.endswith("\tOK") and f"\\{name}-" in line
                                       for line in linux_log for name in PROGRAMS):
        failures.append(f"the run followed no program: {linux_log}")
    if wine_log != linux_log:
        failures.append(f"logs differ:\n  linux {linux_log}\n  wine  {wine_log}")
    healed = {line.split("\t")[0][len(f"C:\\{remover}\\samples\\"):].replace("\\", "/")
              for line in linux_log if line.endswith("\tCleaned")}
    linux_tree = tree(linux_drive / "samples")
    wine_tree = tree(wine_drive / "samples")
    for path in sorted(set(linux_tree) | set(wine_tree)):
        if wine_tree.get(path) != linux_tree.get(path):
            failures.append(f"samples/{path} is not as expected after the run")
    for path in sorted(healed):
        host = hosts / path
        if not host.exists() or host.read_bytes() != linux_tree.get(path):
            failures.append(f"samples/{path} is not its clean host on Linux")
    return failures, len(wine_log)


def main():
    parser = argparse.ArgumentParser()
    for option in ("--wine", "--linux-build", "--native", "--scratch"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    table = pathlib.Path(__file__).with_name("native_runs.txt").read_text().splitlines()
    rows = [(remover, set(kinds.split("+"))) for remover, kinds in
            (row.split() for row in table if row.strip() and not row.startswith("#"))]
    # The rows mostly wait out the countdown, so they all run at once.
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(rows)) as pool:
        results = [pool.submit(run_row, remover, kinds, args.wine, pathlib.Path(args.linux_build),
                               args.native, pathlib.Path(args.scratch) / remover)
                   for remover, kinds in rows]
    status = 0
    for (remover, _), result in zip(rows, results):
        failures, lines = result.result()
        for failure in failures:
            print(f"{remover}: {failure}")
        print(f"native run as {remover} under wine:", "failed" if failures else "passed",
              f"({lines} log lines)")
        status = 1 if failures else status
    return status


if __name__ == "__main__":
    sys.exit(main())
