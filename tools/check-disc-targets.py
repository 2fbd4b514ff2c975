#!/usr/bin/env python3
"""Sandrel's disc targets on an installation's registrations, read back with the disc tools.

  tools/check-disc-targets.py BUILD_DIR [--run-modules]

Registers BUILD_DIR's modules as the install does (tools/register-modules.sh) into a private
registry, then through disc_burn: three clips of different shapes (16:9, 4:3, portrait) become a
Video DVD image whose title sets lsdvd reads with the aspect ffprobe finds coded in each title's
VOB, and sox WAVs of 16, 24 and 32 bits at 44.1 and 48 kHz become an audio CD on a burner mapped
onto a file, whose tracks cd-info reads as CD audio of the lengths asked; two of the clips become a
Blu-ray and an AVCHD image whose top menu and titles bd_info reads from the image itself. With --run-modules only
the modules the `sandrel_run` target builds (what `make run` installs, read from the Ninja build
graph) are registered, so a tree with every module checks the release install's set.
Exit status 0 when everything agrees, 1 otherwise.
"""
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(args, env, **kw):
    return subprocess.run(args, env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def run_modules(build):
    """The modules `sandrel_run` builds: its inputs in the build graph that live in modules/."""
    if not os.path.exists(os.path.join(build, "build.ninja")):
        sys.exit("check-disc-targets: error: --run-modules needs a Ninja build tree")
    def ninja(*args):
        return subprocess.run(["ninja", "-C", build, "-t"] + list(args), text=True, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, check=True).stdout

    # The phony targets down to the files they name, then every file those are built from.
    files, todo, seen = set(), ["sandrel_run"], set()
    while todo:
        target = todo.pop()
        if target in seen:
            continue
        seen.add(target)
        lines = ninja("query", target).splitlines()
        phony = any(l.strip() == "input: phony" for l in lines)
        if not phony:
            files.add(target)
            continue
        inputs = []
        for l in lines[2:]:
            if not l.startswith("    "):
                break
            inputs.append(l.strip())
        todo.extend(inputs)
    built = set(files)
    for f in files:
        built.update(ninja("inputs", f).split())
    return sorted({os.path.basename(f) for f in built if f.startswith("modules/")})


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    only_run = "--run-modules" in sys.argv[1:]
    if len(args) != 1:
        sys.exit(__doc__)
    build = os.path.abspath(args[0])
    for tool in ("disc_burn", "regsvr"):
        if not os.access(os.path.join(build, "bin", tool), os.X_OK):
            sys.exit(f"check-disc-targets: error: no {tool} in '{build}/bin': build it first")
    tmp = tempfile.mkdtemp(prefix="disc-targets-")
    env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=f"{tmp}/config", XDG_DATA_HOME=f"{tmp}/data",
               SUITE_REGISTRY_DIR=f"{tmp}/registry", SUITE_DRIVE_MAP=f"{tmp}/drives.map")
    for d in ("config", "data", "registry"):
        os.makedirs(f"{tmp}/{d}")
    failures = []

    def check(ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)

    install = build
    if only_run:
        install = f"{tmp}/install"
        os.makedirs(f"{install}/bin")
        os.makedirs(f"{install}/modules")
        os.symlink(f"{build}/bin/regsvr", f"{install}/bin/regsvr")
        modules = run_modules(build)
        print("sandrel_run modules: " + " ".join(modules))
        for m in modules:
            os.symlink(f"{build}/modules/{m}", f"{install}/modules/{m}")
    reg = run([f"{SOURCE}/tools/register-modules.sh", install], env)
    check(reg.returncode == 0, "modules registered" + ("" if reg.returncode == 0 else ": " + reg.stdout))

    # Video DVD: three shapes; lsdvd's aspect per title against the coded stream of its VOB.
    clips = {"wide": ("640x360", 3), "square": ("640x480", 2), "tall": ("360x640", 4)}
    paths = []
    for name, (size, seconds) in clips.items():
        path = f"{tmp}/{name}.mp4"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=s={size}:r=25", "-f",
                        "lavfi", "-i", "sine=r=48000", "-t", str(seconds), "-c:v", "libx264", "-pix_fmt",
                        "yuv420p", "-c:a", "aac", path], check=True)
        paths.append(path)
    with open(env["SUITE_DRIVE_MAP"], "w") as f:
        f.write(f"D: optical {tmp}/cd.cue\n")
    burn = run([f"{build}/bin/disc_burn", "--target", "Video DVD", "--image", f"{tmp}/dvd.iso"] + paths, env)
    check(burn.returncode == 0, "Video DVD image written" + ("" if burn.returncode == 0 else ":\n" + burn.stdout))
    lsdvd = run(["lsdvd", "-v", f"{tmp}/dvd.iso"], env).stdout
    rows = re.findall(r"Title: (\d+), Length: (\d+):(\d+):([\d.]+).*?\n\s*VTS: (\d+), TTN: \d+, FPS: [\d.]+, "
                      r"Format: (\w+), Aspect ratio: (\d+/\d+)", lsdvd)
    check(len(rows) == 3, f"lsdvd reads 3 titles (read {len(rows)})")
    vobs = f"{tmp}/vobs"
    run(["xorriso", "-osirrox", "on", "-indev", f"{tmp}/dvd.iso", "-extract", "/VIDEO_TS", vobs], env)
    print("title | length | title set | lsdvd aspect | coded aspect (ffprobe)")
    lengths = {}
    for title, h, m, s, vts, fmt, aspect in rows:
        length = int(h) * 3600 + int(m) * 60 + float(s)
        vob = f"{vobs}/VTS_{int(vts):02d}_1.VOB"
        coded = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                     "stream=display_aspect_ratio", "-of", "default=nw=1:nk=1", vob], env).stdout.strip()
        print(f"{title:>5} | {length:6.2f} | {vts:>9} | {aspect:>12} | {coded}")
        check(aspect.replace("/", ":") == coded, f"title {title}: title set aspect {aspect} is the coded {coded}")
        lengths[round(length)] = aspect
    expected = {3: "16/9", 2: "4/3", 4: "4/3"}
    check(lengths == expected, f"titles by length and shape {lengths} are the clips' {expected}")

    # Blu-ray and AVCHD: the UDF image itself read by bd_info (two titles behind the top menu). The
    # clips' codecs are checked through libbluray by disc_burn's own Blu-ray test.
    for disc_type in (0, 1):
        image = f"{tmp}/bd{disc_type}.iso"
        burn = run([f"{build}/bin/disc_burn", "--target", "Blu-Ray Video", "--disc-type", str(disc_type),
                    "--image", image] + paths[:2], env)
        check(burn.returncode == 0,
              f"Blu-ray disc type {disc_type} image written" + ("" if burn.returncode == 0 else ":\n" + burn.stdout))
        info = run(["bd_info", image], env).stdout
        titles = re.search(r"HDMV titles\s*:\s*(\d+)", info)
        check(re.search(r"Top menu supported\s*:\s*yes", info) is not None and titles is not None and
              int(titles.group(1)) == 2, f"bd_info reads disc type {disc_type}'s image: top menu and 2 titles")
        print(f"disc type {disc_type}: bd_info reads {titles.group(1) if titles else 'no'} titles")

    # Audio CD: sox WAVs of several widths and rates, burned to the mapped burner.
    waves = [(16, 44100, 1.5), (24, 48000, 2.25), (32, 44100, 3.0), (32, 48000, 1.2)]
    files = []
    for bits, rate, seconds in waves:
        path = f"{tmp}/w{bits}_{rate}.wav"
        subprocess.run(["sox", "-n", "-r", str(rate), "-c", "2", "-b", str(bits), path, "synth", str(seconds),
                        "sine", "440"], check=True)
        files.append(path)
    burn = run([f"{build}/bin/disc_burn", "--target", "Audio CD", "--drive", "D:"] + files, env)
    check(burn.returncode == 0, "audio CD burned" + ("" if burn.returncode == 0 else ":\n" + burn.stdout))
    info = run(["cd-info", "--no-cddb", "--no-device-info", "--cue-file", f"{tmp}/cd.cue"], env).stdout
    tracks = [(int(n), int(lsn), kind) for n, lsn, kind in
              re.findall(r"^\s*(\d+): \d\d:\d\d:\d\d\s+(\d+) (\w+)", info, re.M)]
    check(len(tracks) == len(waves) + 1, f"cd-info reads {len(waves)} tracks and the lead-out")
    print("track | sox WAV            | sectors | expected")
    for i, (bits, rate, seconds) in enumerate(waves):
        if i + 1 >= len(tracks):
            break
        sectors = tracks[i + 1][1] - tracks[i][1]
        want = math.ceil(round(seconds * 44100) * 4 / 2352)
        print(f"{i + 1:>5} | {bits}-bit {rate} Hz | {sectors:>7} | {want}")
        check(tracks[i][2] == "audio" and abs(sectors - want) <= 2,
              f"track {i + 1} ({bits}-bit {rate} Hz, {seconds} s) is {sectors} sectors of CD audio")
    shutil.rmtree(tmp, ignore_errors=True)
    print("all agree" if not failures else f"{len(failures)} disagreement(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
