#!/usr/bin/env python3
"""Time to the interactive shell's first prompt, beside `kiv -V`.

Usage: bench/first_prompt.py [--runs N] KIV_BINARY...

Each program is started N times (21 by default) on a pseudo-terminal in a
git project with a temporary HOME, until its prompt ("› ") appears; its runs
alternate with `KIV -V` and with the other programs given (an older build
beside a newer one), so that a change in the machine's load meets them
alike. Prints, per program, the medians in milliseconds and their ratio,
the resident memory at the prompt and a little later (what loads while the
prompt waits), and the peak resident memory of a shell whose input (/quit)
is there from the start and of `kiv -V` (from /usr/bin/time).
"""
import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PROMPT = "› ".encode()


def hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def start_on_pty(kiv, args, env, cwd):
    """Starts the program on a new pseudo-terminal; its process and the
    terminal's master side."""
    master, slave = os.openpty()
    proc = subprocess.Popen([kiv] + args, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd,
                            start_new_session=True)
    os.close(slave)
    return proc, master


def read_to_end(master):
    while True:
        try:
            if not os.read(master, 65536):
                return
        except OSError:  # the terminal's last holder has closed it
            return


def version_ms(kiv, env, cwd):
    """Milliseconds of `kiv -V`, started as the shell is."""
    start = time.perf_counter()
    proc, master = start_on_pty(kiv, ["-V"], env, cwd)
    read_to_end(master)
    proc.wait()
    ms = (time.perf_counter() - start) * 1000
    os.close(master)
    return ms


def prompt_run(kiv, env, cwd):
    """Milliseconds to the prompt, KiB resident then and 300 ms later."""
    start = time.perf_counter()
    proc, master = start_on_pty(kiv, [], env, cwd)
    seen = b""
    while PROMPT not in seen:
        ready, _, _ = select.select([master], [], [], 30)
        if not ready:
            sys.exit("no prompt from " + kiv + ": " + seen.decode(errors="replace"))
        seen += os.read(master, 65536)
    ms = (time.perf_counter() - start) * 1000
    at_prompt = hwm_kib(proc.pid)
    time.sleep(0.3)
    later = hwm_kib(proc.pid)
    os.write(master, b"/quit\n")
    read_to_end(master)
    proc.wait()
    os.close(master)
    return ms, at_prompt, later


def peak_kib(kiv, args, env, cwd, stdin=b""):
    out = subprocess.run(["/usr/bin/time", "-f", "%M", kiv] + args, input=stdin, env=env, cwd=cwd,
                         capture_output=True, check=True)
    return int(out.stderr.decode().strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    programs = [os.path.abspath(p) for p in args.programs]

    work = tempfile.mkdtemp(prefix="kiv-first-prompt.")
    try:
        home, project = os.path.join(work, "home"), os.path.join(work, "project")
        os.makedirs(home)
        os.makedirs(project)
        subprocess.run(["git", "init", "-q", project], check=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("KIV_")}
        env.update(HOME=home, KIV_NO_UPDATE_CHECK="1", KIV_API_KEY="bench", TERM="xterm",
                   KIV_API_BASE="http://127.0.0.1:9/v1")
        # The first start writes the configuration template: not measured.
        subprocess.run([programs[0]], input=b"/quit\n", env=env, cwd=project, capture_output=True, check=True)

        results = {p: {"version": [], "prompt": [], "at_prompt": [], "later": []} for p in programs}
        for _ in range(args.runs):
            for p in programs:
                r = results[p]
                r["version"].append(version_ms(p, env, project))
                ms, at_prompt, later = prompt_run(p, env, project)
                r["prompt"].append(ms)
                r["at_prompt"].append(at_prompt)
                r["later"].append(later)
        for p in programs:
            r = results[p]
            v, f = statistics.median(r["version"]), statistics.median(r["prompt"])
            piped = statistics.median(peak_kib(p, [], env, project, b"/quit\n") for _ in range(5))
            version_peak = statistics.median(peak_kib(p, ["-V"], env, project) for _ in range(5))
            print(p)
            print(f"  kiv -V        {v:6.1f} ms   peak {version_peak / 1024:5.1f} MiB")
            print(f"  first prompt  {f:6.1f} ms   {f / v:4.2f}x kiv -V")
            print(f"  resident at the prompt {statistics.median(r['at_prompt']) / 1024:.1f} MiB, "
                  f"300 ms later {statistics.median(r['later']) / 1024:.1f} MiB; "
                  f"peak with its input waiting {piped / 1024:.1f} MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
