#!/usr/bin/env python3
"""A game build and its next version for bench/patch-vs-rsync, the same bytes for the same seed.

  patch_game.py make ROOT SIZE_MB FILES SEED GAME_EXE
      ROOT: a build of about SIZE_MB MiB in about FILES files, in folders 4 to 7 deep: many
      config and script files of a few KiB, textures and sounds of 50 KiB to 2 MiB, a few pak
      files of 100 to 500 MiB (scaled down with builds under 3 GiB), GAME_EXE at Game/hollowmere.
  patch_game.py patch V1 V2 PERCENT SEED SUMMARY_JSON
      V2: V1 with PERCENT % of its files changed: some rewritten wholly, some slightly (a few
      bytes in place, a block appended, a small region in the middle of a pak), a few added
      and removed. Files left alone are hard links to V1's. Writes what changed to SUMMARY_JSON.

Contents are incompressible, as packed assets are. Every file of V1 carries one fixed time and
every file V2 changes a later one, so that rsync's quick check (size and time) sees each change.
"""
import json
import math
import os
import random
import shutil
import subprocess
import sys

V1_TIME = 1_788_000_000  # 2026-08-29
V2_TIME = V1_TIME + 7 * 86_400
MIB = 1 << 20


class Stream:
    """Random-looking bytes at disk speed: AES-128-CTR over zeros, the same for the same iv."""

    def __init__(self, iv):
        self.process = subprocess.Popen(
            ["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", "686f6c6c6f776d6572652d7061746368",
             "-iv", f"{iv:032x}", "-in", "/dev/zero"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def read(self, size):
        parts = []
        while size:
            piece = self.process.stdout.read(size)
            if not piece:
                raise RuntimeError("openssl stopped giving bytes")
            parts.append(piece)
            size -= len(piece)
        return b"".join(parts)

    def write_to(self, f, size):
        while size:
            piece = self.read(min(size, 8 * MIB))
            f.write(piece)
            size -= len(piece)

    def close(self):
        self.process.kill()
        self.process.wait()


CATEGORIES = {
    "small": ["Config", "Scripts", "Localization", "UI", "Gameplay"],
    "media": ["Maps", "Characters", "Audio", "Effects", "Props", "Vehicles"],
}
LEVELS = ["region", "zone", "set", "variant", "lod", "part"]
EXTENSIONS = {"small": ["ini", "lua", "json", "cfg", "xml"], "media": ["dds", "ogg", "wav", "png"]}


def folder(rng, kind):
    """Game/Content/CATEGORY/..., 4 to 7 folders deep, few choices at each level so that files
    share folders."""
    parts = ["Game", "Content", rng.choice(CATEGORIES[kind])]
    for level in range(rng.randint(4, 7) - len(parts)):
        parts.append(f"{LEVELS[level]}-{rng.randrange(6 if level < 2 else 4):02d}")
    return "/".join(parts)


def small_size(rng):
    return max(200, min(48 * 1024, int(rng.lognormvariate(math.log(4096), 0.8))))


def media_size(rng):
    return int(math.exp(rng.uniform(math.log(50 * 1024), math.log(2 * MIB))))


def layout(size_mb, files, seed):
    """[(relative path, size)] of the build, the game excepted."""
    rng = random.Random(seed)
    total = size_mb * MIB
    scale = min(1.0, total / (3 * 1024 * MIB))
    # Pak files: about 45 % of the build, each 100 to 500 MiB at 3 GiB (less in a smaller build).
    pak_budget = int(total * 0.45)
    paks = max(2, round(pak_budget / (300 * MIB * scale)))
    pak_sizes = [rng.uniform(100, 500) for _ in range(paks)]
    pak_sizes = [int(s * pak_budget / sum(pak_sizes)) for s in pak_sizes]
    # Textures and sounds take what is left beside the small files: as many as make its size.
    rest = files - paks - 1
    small_mean, media_mean = 5200, (2 * MIB - 50 * 1024) / math.log(2 * MIB / (50 * 1024))
    media_budget = total - pak_budget - rest * small_mean
    media = max(0, min(rest, round(media_budget / (media_mean - small_mean))))
    entries = [(f"Game/Content/Paks/Mac/pakchunk{i}-Mac.pak", s) for i, s in enumerate(pak_sizes)]
    taken = {path for path, _ in entries}

    def name(kind):
        while True:
            path = f"{folder(rng, kind)}/{kind[0]}{rng.randrange(10**6):06d}.{rng.choice(EXTENSIONS[kind])}"
            if path not in taken:
                taken.add(path)
                return path

    media_sizes = [media_size(rng) for _ in range(media)]
    media_budget = total - pak_budget - (rest - media) * small_mean
    if media_sizes and media_budget > 0:
        factor = media_budget / sum(media_sizes)
        media_sizes = [max(50 * 1024, min(2 * MIB, int(s * factor))) for s in media_sizes]
    entries += [(name("media"), s) for s in media_sizes]
    entries += [(name("small"), small_size(rng)) for _ in range(rest - media)]
    return sorted(entries)


def make(root, size_mb, files, seed, game_exe):
    stream = Stream(seed)
    for path, size in layout(size_mb, files, seed):
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            stream.write_to(f, size)
        os.utime(full, (V1_TIME, V1_TIME))
    stream.close()
    game = os.path.join(root, "Game", "hollowmere")
    shutil.copyfile(game_exe, game)
    os.chmod(game, 0o755)
    os.utime(game, (V1_TIME, V1_TIME))


def files_of(root):
    found = []
    for folder_, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(folder_, n), root) for n in names]
    return sorted(found)


def patch(v1, v2, percent, seed, summary_path):
    rng = random.Random(seed * 7919 + 1)
    stream = Stream(seed + 10**6)
    files = files_of(v1)
    sizes = {f: os.path.getsize(os.path.join(v1, f)) for f in files}
    paks = [f for f in files if f.endswith(".pak")]
    others = [f for f in files if not f.endswith(".pak") and f != "Game/hollowmere"]
    count = max(len(paks), round(len(files) * percent / 100))
    # The paks: half get a small region in the middle written anew, one a block appended.
    shuffled = rng.sample(paks, len(paks))
    pak_region = shuffled[:max(1, len(paks) // 2)]
    pak_append = shuffled[len(pak_region):len(pak_region) + 1]
    # The rest of the change over the other files: 5 % of it removed and as many added; of the
    # others changed, 55 % rewritten wholly, 35 % a few bytes in place, 10 % a block appended.
    chosen = rng.sample(others, min(len(others), count - len(pak_region) - len(pak_append)))
    removed_n = max(1, len(chosen) // 20)
    removed, changed = chosen[:removed_n], chosen[removed_n:]
    whole_n, bytes_n = round(len(changed) * 0.55), round(len(changed) * 0.35)
    whole, in_place, appended = (changed[:whole_n], changed[whole_n:whole_n + bytes_n],
                                 changed[whole_n + bytes_n:])
    appended += pak_append

    touched = set(chosen) | set(pak_region) | set(pak_append)
    for f in files:
        if f in touched:
            continue
        target = os.path.join(v2, f)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        os.link(os.path.join(v1, f), target)

    summary = {"files_v1": len(files), "bytes_v1": sum(sizes.values())}
    differing = 0

    def fresh_copy(f):
        target = os.path.join(v2, f)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(v1, f), target)
        return target

    for f in whole:
        # Rebuilt: new bytes throughout, its size within 10 % of the old.
        size = max(1, int(sizes[f] * rng.uniform(0.9, 1.1)))
        target = os.path.join(v2, f)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as out:
            stream.write_to(out, size)
        differing += size
    for f in in_place:
        # A value tuned: 1 to 4 places of 1 to 64 bytes each, the size unchanged.
        target = fresh_copy(f)
        with open(target, "r+b") as out:
            for _ in range(rng.randint(1, 4)):
                length = rng.randint(1, 64)
                out.seek(rng.randrange(max(1, sizes[f] - length)))
                out.write(stream.read(length))
                differing += length
    for f in appended:
        # Content added at the end: 1 to 16 KiB, or 4 MiB to a pak.
        target = fresh_copy(f)
        length = 4 * MIB if f.endswith(".pak") else rng.randint(1024, 16 * 1024)
        with open(target, "ab") as out:
            out.write(stream.read(length))
        differing += length
    for f in pak_region:
        # A few assets rebuilt inside a pak: 1 MiB in its middle.
        target = fresh_copy(f)
        with open(target, "r+b") as out:
            out.seek(sizes[f] // 2 + rng.randrange(MIB))
            out.write(stream.read(MIB))
        differing += MIB
    added = []
    for i in range(removed_n):
        kind = "small" if i % 2 else "media"
        path = (f"{folder(rng, kind)}/new{i:04d}-{rng.randrange(10**6):06d}."
                f"{rng.choice(EXTENSIONS[kind])}")
        size = small_size(rng) if kind == "small" else media_size(rng)
        target = os.path.join(v2, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as out:
            stream.write_to(out, size)
        added.append(path)
        differing += size
    stream.close()
    for f in whole + in_place + appended + pak_region + added:
        os.utime(os.path.join(v2, f), (V2_TIME, V2_TIME))

    v2_size = lambda group: sum(os.path.getsize(os.path.join(v2, f)) for f in group)
    slightly = in_place + appended + pak_region
    summary.update({
        "files_v2": len(files_of(v2)),
        "whole": {"files": len(whole), "bytes": v2_size(whole)},
        "slightly": {"files": len(slightly), "bytes": v2_size(slightly),
                     "paks": len(pak_region) + len(pak_append),
                     "pak_bytes": v2_size(pak_region + pak_append)},
        "added": {"files": len(added), "bytes": v2_size(added)},
        "removed": {"files": len(removed), "bytes": sum(sizes[f] for f in removed)},
        "bytes_differing": differing,
    })
    summary["touched_bytes"] = (summary["whole"]["bytes"] + summary["slightly"]["bytes"] +
                                summary["added"]["bytes"])
    with open(summary_path, "w") as out:
        json.dump(summary, out, indent=1)


def main(argv):
    if len(argv) == 7 and argv[1] == "make":
        make(argv[2], int(argv[3]), int(argv[4]), int(argv[5]), argv[6])
    elif len(argv) == 7 and argv[1] == "patch":
        patch(argv[2], argv[3], float(argv[4]), int(argv[5]), argv[6])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
