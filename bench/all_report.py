#!/usr/bin/env python3
"""bench/all's report: reads the raw output of one run, writes its rows (.tsv), its report (.md)
and its chart (.png), and redraws the history of every kept run (history.png).

  all_report.py report RAW_DIR RESULTS_DIR
  all_report.py history RESULTS_DIR

Every row is one comparison, ours beside a peer, with a ratio that reads the same way for all of
them: what ours costs over what the peer costs (time, or CPU share; for rates, the peer's rate
over ours), so below 1 ours is ahead.
"""
import csv
import json
import os
import platform
import re
import shlex
import subprocess
import sys
import tempfile

# Each benchmark's comparisons: (figure, source, ours, peer, per).
#   source "gb"        Google Benchmark JSON (benchmark.json): ours and peer are benchmark names,
#                      compared on real time (the median of repetitions when there are any);
#   "gb:FIELD"         the same on a counter (core_percent), lower is better;
#   "gb-rate"          ours is a benchmark's bytes_per_second, peer "NAME*K" K times a benchmark's
#                      bytes_per_second counter; higher is better;
#   "hyperfine:FILE"   a hyperfine export, ours and peer are command names, mean time;
#   "printed-rate"     lines "NAME: RATE files/s" in the output; higher is better;
#   "link:STEM"        bench/shaped-link's STEM.json (hyperfine) on mean time, with each side's
#                      share of the link's capacity (from STEM.link.json) in the row's note;
#   "link-share:STEM"  ours's share of the link's capacity against a goal: peer is the goal
#                      share, the ratio the goal over ours (higher is better);
#   "json:FILE"        a JSON document of figures: ours and peer are dotted paths to numbers
#                      (launcher.MB), the unit the last name in the path; lower is better.
COMPARISONS = {
    "install_record": [
        ("record read and checked / bare simdjson", "gb", "BM_RecordInstalledParse",
         "BM_RecordBareSimdjsonParse"),
        ("record read and checked / simdjson, warm parser", "gb", "BM_RecordInstalledParse",
         "BM_RecordBareSimdjsonParseWarmParser"),
        ("record read from its file / bare simdjson", "gb", "BM_RecordInstalledReadFromFile",
         "BM_RecordBareSimdjsonParse"),
        ("Installed::sweep / two-thread stat", "gb", "BM_SweepInstalled",
         "BM_SweepBareStatTwoThreads"),
        ("read_and_sweep / read then sweep", "gb", "BM_RecordReadAndSweep",
         "BM_RecordReadThenSweep"),
    ],
    "release_manifest": [
        ("Release::from_json / simdjson DOM", "gb", "BM_ManifestReleaseFromJson",
         "BM_ManifestBareSimdjsonDom"),
        ("Release::from_json / nlohmann parse", "gb", "BM_ManifestReleaseFromJson",
         "BM_ManifestNlohmannParse"),
    ],
    "verify": [
        ("hash_every_file / sha256sum", "gb", "BM_HashEveryFile", "BM_Sha256sum"),
        ("hash_every_file / two cores of openssl speed", "gb-rate", "BM_HashEveryFile",
         "BM_OpensslSpeedOneCore*2"),
    ],
    "chunker": [
        ("cutting and hashing each chunk, one core / SHA-256", "gb-rate", "CutAndHashChunks",
         "Sha256*1"),
        ("cutting alone, one core / SHA-256", "gb-rate", "Cut", "Sha256*1"),
    ],
    "seed-scan": [
        ("seed scan, one thread / SHA-256's limit on one core", "gb-rate", "seed_scan_one_thread",
         "sha256_limit_one_thread*1"),
        ("seed scan, two threads / SHA-256's limit on two cores", "gb-rate",
         "seed_scan_two_threads", "sha256_limit_two_threads*1"),
        ("seed scan, two threads / reading and hashing the files, two threads", "gb-rate",
         "seed_scan_two_threads", "sha256_files_two_threads*1"),
    ],
    "place": [
        ("install, whole / rename loop making folders", "printed-rate", "install, whole",
         "rename loop making folders"),
        ("placing phase / rename loop making folders", "printed-rate",
         "install, placing phase to the end", "rename loop making folders"),
        ("checks before placing / bare rename loop", "printed-rate",
         "checks before placing, every file there", "bare rename loop"),
    ],
    "screen": [
        ("first frame beyond Latin / every glyph baked up front", "gb",
         "first_frame_beyond_latin", "first_frame_every_glyph_up_front"),
        ("first frame, Latin / every glyph baked up front", "gb", "first_frame_with_baking",
         "first_frame_every_glyph_up_front"),
    ],
    "blob-download": [
        ("six downloads / curl --parallel-max 6", "gb", "reader_six_threads",
         "curl_parallel_six"),
    ],
    "quick-start": [
        ("quick start / two-thread stat + exec", "gb", "launcher_quick_start",
         "two_thread_stat_then_true"),
        ("quick start, signed pointer / plain", "gb", "signing_launcher_quick_start",
         "launcher_quick_start"),
        ("taking the install lock / opening its file", "gb", "take_the_install_lock",
         "open_and_close_the_lock_file"),
        ("checking the pointer's signature / reading it", "gb", "check_the_pointers_signature",
         "read_the_pointer"),
    ],
    "quick-start-two-cores": [
        ("quick start on two processors / two-thread stat + exec", "gb", "launcher_quick_start",
         "two_thread_stat_then_true"),
    ],
    "fresh-install": [
        ("fresh install / curl -Z 6 + sha256sum", "hyperfine:hyperfine.json", "launcher",
         "curl -Z 6 + sha256sum"),
    ],
    "publish-store": [
        ("publish, first release / aws s3 sync", "hyperfine:first.json", "hollowmere-publish",
         "aws s3 sync"),
        ("publish, second release / aws s3 sync", "hyperfine:second.json", "hollowmere-publish",
         "aws s3 sync"),
    ],
    "patch-vs-rsync": [
        ("update download / rsync's bytes received", "json:patch-vs-rsync.json", "launcher.MB",
         "rsync.MB"),
        ("update time / rsync", "json:patch-vs-rsync.json", "launcher.s", "rsync.s"),
        ("update download / the bytes that differ (the floor)", "json:patch-vs-rsync.json",
         "launcher.MB", "floor.MB"),
        ("rsync's bytes received / the bytes that differ (the floor)", "json:patch-vs-rsync.json",
         "rsync.MB", "floor.MB"),
        ("update writes (write_bytes) / rsync's", "json:patch-vs-rsync.json",
         "launcher.write_MB", "rsync.write_MB"),
        ("update peak memory / rsync's", "json:patch-vs-rsync.json", "launcher.max_rss_MB",
         "rsync.max_rss_MB"),
        ("update writes on XFS with reflink (write_bytes) / its download",
         "json:patch-vs-rsync.json", "disks.xfs.write_MB", "disks.xfs.MB"),
        ("update writes on XFS with reflink (the device's) / its download",
         "json:patch-vs-rsync.json", "disks.xfs.device_write_MB", "disks.xfs.MB"),
        ("update writes on ext4 (write_bytes) / its download", "json:patch-vs-rsync.json",
         "disks.ext4.write_MB", "disks.ext4.MB"),
        ("update writes on ext4 (the device's) / its download", "json:patch-vs-rsync.json",
         "disks.ext4.device_write_MB", "disks.ext4.MB"),
    ],
    "screenshot_process": [
        ("--screenshot process / start-up only (floor)", "hyperfine:hyperfine.json",
         "screenshot downloading", "start-up only (--help)"),
    ],
    "shaped-link": [
        ("fresh install, 50 ms 100 Mbit/s / curl -Z 6 through the link",
         "link:50ms-100mbit-bulk", "launcher", "curl -Z 6"),
        ("fresh install, 50 ms 100 Mbit/s / curl, the documents first, through the link",
         "link:50ms-100mbit-bulk", "launcher", "curl, the documents first"),
        ("fresh install, 50 ms 100 Mbit/s: share of the link / a 90 % goal",
         "link-share:50ms-100mbit-bulk", "launcher", "0.9"),
        ("update of small files, 50 ms 100 Mbit/s / curl -Z 6 through the link",
         "link:50ms-100mbit-update", "launcher", "curl -Z 6"),
        ("update of small files, 50 ms 100 Mbit/s / curl, the documents first, through the link",
         "link:50ms-100mbit-update", "launcher", "curl, the documents first"),
        ("fresh install, 200 ms 20 Mbit/s / curl -Z 6 through the link",
         "link:200ms-20mbit-bulk", "launcher", "curl -Z 6"),
        ("fresh install, 200 ms 20 Mbit/s / curl, the documents first, through the link",
         "link:200ms-20mbit-bulk", "launcher", "curl, the documents first"),
        ("fresh install, 200 ms 20 Mbit/s: share of the link / a 90 % goal",
         "link-share:200ms-20mbit-bulk", "launcher", "0.9"),
        ("update of small files, 200 ms 20 Mbit/s / curl -Z 6 through the link",
         "link:200ms-20mbit-update", "launcher", "curl -Z 6"),
        ("update of small files, 200 ms 20 Mbit/s / curl, the documents first, through the link",
         "link:200ms-20mbit-update", "launcher", "curl, the documents first"),
        ("fresh install, 50 ms 100 Mbit/s, 0.5 % loss / curl -Z 6 on the lossy line",
         "link:50ms-100mbit-loss0.5-bulk", "launcher", "curl -Z 6"),
        ("fresh install, 50 ms 100 Mbit/s, 2 % loss / curl -Z 6 on the lossy line",
         "link:50ms-100mbit-loss2-bulk", "launcher", "curl -Z 6"),
        ("a big blob through connection resets, 50 ms 100 Mbit/s / curl -C - retried",
         "json:50ms-100mbit-loss0-resets.json", "launcher.s", "curl -C -.s"),
    ],
    "window-frames": [
        ("exec to first frame / bare SDL GL window", "gb", "launcher_exec_to_first_frame",
         "bare_sdl_gl_exec_to_first_frame"),
        ("CPU, still screen / bare SDL swap loop", "gb:core_percent", "launcher_still_screen",
         "bare_sdl_gl_swap_loop"),
        ("CPU, moving screen / bare SDL swap loop", "gb:core_percent", "launcher_moving_screen",
         "bare_sdl_gl_swap_loop"),
    ],
}

COLUMNS = ["run", "started", "commit", "quick", "benchmark", "figure", "ours", "peer", "unit",
           "ratio", "load_before", "load_after", "command", "note"]


class Missing(Exception):
    pass


def gb_runs(path):
    """name -> the run to compare: the median aggregate if the benchmark was repeated, else the
    mean of its iterations' runs (a benchmark with fixed repetitions and no aggregates)."""
    if not os.path.exists(path):
        raise Missing(f"no {os.path.basename(path)}")
    data = json.load(open(path))
    medians, runs = {}, {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            continue
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = b
        else:
            runs.setdefault(name, []).append(b)
    chosen = dict(medians)
    for name, items in runs.items():
        if name in chosen:
            continue
        merged = dict(items[0])
        for key, value in items[0].items():
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                merged[key] = sum(i.get(key, 0) for i in items) / len(items)
        chosen[name] = merged
    # A name with the run's settings appended (/iterations:10, /repeats:6, /real_time,
    # /manual_time) stands for its bare name too.
    for name in list(chosen):
        bare = re.sub(r"/(iterations:\d+|repeats:\d+|threads:\d+|real_time|manual_time)", "", name)
        chosen.setdefault(bare, chosen[name])
    return chosen


def find(runs, name):
    if name not in runs:
        raise Missing(f"no figure for {name}")
    return runs[name]


def link_figures(out_dir, stem):
    path = os.path.join(out_dir, stem + ".link.json")
    if not os.path.exists(path):
        raise Missing(f"no {stem}.link.json")
    return json.load(open(path))


def compare(out_dir, log, source, ours, peer):
    """(ours, peer, unit, ratio) of one comparison, or (ours, peer, unit, ratio, note)."""
    if source.startswith("link:"):
        stem = source.split(":", 1)[1]
        x, y, unit, ratio = compare(out_dir, log, f"hyperfine:{stem}.json", ours, peer)
        share = link_figures(out_dir, stem)["share"]
        note = ", ".join(f"{name} {100 * share[name]:.0f} % of the link"
                         for name in (ours, peer) if name in share)
        return x, y, unit, ratio, note
    if source.startswith("link-share:"):
        share = link_figures(out_dir, source.split(":", 1)[1])["share"]
        if ours not in share:
            raise Missing(f"no share for {ours}")
        x, y = share[ours], float(peer)
        return 100 * x, 100 * y, "% of the link", y / x
    if source == "gb" or source.startswith("gb:"):
        runs = gb_runs(os.path.join(out_dir, "benchmark.json"))
        a, b = find(runs, ours), find(runs, peer)
        if source == "gb":
            unit = a["time_unit"]
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
            x = a["real_time"]
            y = b["real_time"] * scale[b["time_unit"]] / scale[unit]
            return x, y, unit, x / y
        field = source.split(":", 1)[1]
        x, y = a.get(field), b.get(field)
        if x is None or y is None:
            raise Missing(f"no {field} counter")
        return x, y, "% of a core" if field == "core_percent" else field, x / y
    if source == "gb-rate":
        runs = gb_runs(os.path.join(out_dir, "benchmark.json"))
        name, times = peer.split("*")
        x = find(runs, ours).get("bytes_per_second")
        y = find(runs, name).get("bytes_per_second")
        if not x or not y:
            raise Missing("no bytes_per_second")
        y *= float(times)
        return x / 1e9, y / 1e9, "GB/s", y / x
    if source.startswith("hyperfine:"):
        path = os.path.join(out_dir, source.split(":", 1)[1])
        if not os.path.exists(path):
            raise Missing(f"no {os.path.basename(path)}")
        means = {r["command"]: r["mean"] for r in json.load(open(path))["results"]}
        x, y = means.get(ours), means.get(peer)
        if x is None or y is None:
            raise Missing(f"no time for {ours if x is None else peer}")
        return x, y, "s", x / y
    if source.startswith("json:"):
        path = os.path.join(out_dir, source.split(":", 1)[1])
        if not os.path.exists(path):
            raise Missing(f"no {os.path.basename(path)}")
        figures = json.load(open(path))

        def figure(dotted):
            value = holder = figures
            for key in dotted.split("."):
                if not isinstance(value, dict) or key not in value:
                    raise Missing(f"no figure for {dotted}")
                holder, value = value, value[key]
            if value is None:
                # A figure the benchmark could not take says why beside it (a run that gave up).
                raise Missing(f"{dotted}: {holder.get('why', 'no figure')}")
            return float(value)

        x, y = figure(ours), figure(peer)
        return x, y, ours.rsplit(".", 1)[-1], x / y
    if source == "printed-rate":
        rates = dict((m.group(1), float(m.group(2)))
                     for m in re.finditer(r"^(.+): ([0-9.]+) files/s$", log, re.M))
        if ours not in rates or peer not in rates:
            raise Missing(f"no files/s for {ours if ours not in rates else peer}")
        return rates[ours], rates[peer], "files/s", rates[peer] / rates[ours]
    raise ValueError(source)


def rerun_command(command, source, ours, peer):
    """The command that reruns one comparison: the Google Benchmark programs run just its two."""
    if source.startswith("gb") and not command.startswith("bench/"):
        names = "|".join(re.escape(n.split("*")[0]) for n in (ours, peer))
        return f"{command.strip()} --benchmark_filter='^({names})$'"
    return command.strip()


def read_pairs(path):
    return dict(line.rstrip("\n").split("\t", 1) for line in open(path) if "\t" in line)


def machine():
    cpu = "unknown"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    mem = next((int(line.split()[1]) for line in open("/proc/meminfo")
                if line.startswith("MemTotal")), 0)
    return cpu, os.cpu_count(), mem / 2**20, platform.release()


def number(value):
    if value == 0:
        return "0"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    if abs(value) >= 1:
        return f"{value:.2f}"
    return f"{value:.3g}"


def report(raw, results):
    run = read_pairs(os.path.join(raw, "run.tsv"))
    run_id = run["run"]
    rows = []
    failures = []
    for line in open(os.path.join(raw, "benchmarks.tsv")):
        name, status, before, after, seconds, command = line.rstrip("\n").split("\t")
        out_dir = os.path.join(raw, name)
        log_path = os.path.join(out_dir, "output.log")
        log = open(log_path, errors="replace").read() if os.path.exists(log_path) else ""
        if status != "0":
            failures.append((name, status, log_path))
        for figure, source, ours, peer in COMPARISONS[name]:
            row = {"run": run_id, "started": run["started"], "commit": run["commit"].split()[0],
                   "quick": run["quick"], "benchmark": name, "figure": figure,
                   "load_before": before, "load_after": after,
                   "command": rerun_command(command, source, ours, peer), "note": ""}
            try:
                x, y, unit, ratio, *note = compare(out_dir, log, source, ours, peer)
                row.update(ours=f"{x:.6g}", peer=f"{y:.6g}", unit=unit, ratio=f"{ratio:.4f}",
                           note=note[0] if note else "")
            except (Missing, KeyError, ValueError, ZeroDivisionError) as e:
                row.update(ours="", peer="", unit="", ratio="",
                           note=f"not measured ({e}; exit {status})")
            rows.append(row)

    os.makedirs(results, exist_ok=True)
    base = os.path.join(results, run_id)
    with open(base + ".tsv", "w", newline="") as f:
        writer = csv.DictWriter(f, COLUMNS, delimiter="\t", lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)

    cpu, cores, mem_gib, kernel = machine()
    md = [f"# Benchmarks {run_id}", "",
          f"- date: {run['started']}",
          f"- commit: {run['commit']}",
          f"- mode: {'quick (bench/all --quick): smaller sizes, fewer repetitions' if run['quick'] == '1' else 'full'}",
          f"- machine: {cpu}, {cores} cores, {mem_gib:.1f} GiB memory, Linux {kernel}",
          f"- load (1, 5, 15 min): {run['load_start']} at the start, {run.get('load_end', '?')} at the end",
          f"- build: {run['build']}; raw output: {raw} (not kept in git)", "",
          "Ratio: ours over the peer in time (or CPU share; for rates, the peer's over ours), so "
          "below 1 ours is ahead. Load: the 1-minute load average before and after the "
          "benchmark that measured the row.", "",
          "| benchmark | figure | ours | peer | unit | ratio | load | command |",
          "|---|---|---:|---:|---|---:|---|---|"]
    for r in rows:
        load = f"{r['load_before'].split()[0]} → {r['load_after'].split()[0]}"
        if r["ratio"]:
            cells = [number(float(r["ours"])), number(float(r["peer"])), r["unit"],
                     f"**{float(r['ratio']):.2f}**"]
        else:
            cells = ["", "", "", r["note"]]
        command = r["command"].replace("|", "\\|")
        figure = f"{r['figure']} ({r['note']})" if r["ratio"] and r["note"] else r["figure"]
        md.append(f"| {r['benchmark']} | {figure} | " + " | ".join(cells) +
                  f" | {load} | `{command}` |")
    if failures:
        md += ["", "Failed:", ""]
        md += [f"- {name}: exit {status}, output in {path}" for name, status, path in failures]
    md += ["", f"![ratios of this run]({run_id}.png)", "",
           "![ratios of every kept run](history.png)", ""]
    open(base + ".md", "w").write("\n".join(md))

    run_chart(rows, base + ".png", run_id)
    history(results)
    print(f"bench/all: {base}.md, {base}.tsv, {base}.png, {results}/history.png")
    for r in rows:
        shown = f"{float(r['ratio']):6.2f}" if r["ratio"] else "     -"
        print(f"  {shown}  {r['benchmark']}: {r['figure']}")
    return 1 if failures else 0


# Tics of a log axis of ratios, so a bar's or a line's ratio reads off the axis.
TICS = ", ".join(f'"{t:g}" {t:g}' for t in (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100))


# Twelve colours told apart easily; past them the lines are dashed.
COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b",
           "#e377c2", "#7f7f7f", "#bcbd22", "#000080", "#006400"]


def gnuplot(script):
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def run_chart(rows, path, run_id):
    measured = [r for r in rows if r["ratio"]]
    if not measured:
        return
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as data:
        for i, r in enumerate(reversed(measured)):
            ratio = float(r["ratio"])
            colour = "0x2e8b57" if ratio <= 1 else "0xc0392b"
            data.write(f"{i}\t{ratio}\t{colour}\t{quote(r['benchmark'] + ': ' + r['figure'])}\n")
    ratios = [float(r["ratio"]) for r in measured]
    low, high = min(ratios + [1]) / 1.6, max(ratios + [1]) * 1.6
    height = 140 + 28 * len(measured)
    # Room on the left for the longest label, the plot keeping its width.
    labels = max(len(r["benchmark"] + ": " + r["figure"]) for r in measured)
    margin = max(58, labels + 2)
    width = 1300 + 7 * (margin - 58)
    gnuplot(f"""
set terminal pngcairo size {width},{height} font "DejaVu Sans,10" noenhanced
set output {quote(path)}
set title {quote(f"Ours over the peer, run {run_id} (below 1: ours is ahead)")}
set logscale x
set xtics ({TICS}) nomirror
set xrange [{low}:{high}]
set yrange [-0.7:{len(measured) - 0.3}]
set xlabel "ratio, ours / peer (time or CPU; log scale)"
set ytics () nomirror
set grid xtics
set style fill solid 0.8 noborder
set arrow from 1, graph 0 to 1, graph 1 nohead lw 2 lc rgb "black"
set lmargin {margin}
unset key
plot {quote(data.name)} using (1):1:(($2 < 1) ? $2 : 1):(($2 < 1) ? 1 : $2):($1 - 0.35):($1 + 0.35):3:ytic(4) \\
       with boxxyerror fc rgb variable, \\
     '' using 2:1:(sprintf("  %.2f", $2)) with labels left font ",9"
""")
    os.unlink(data.name)


def history(results):
    runs = []
    for name in sorted(os.listdir(results)):
        if not name.endswith(".tsv"):
            continue
        with open(os.path.join(results, name)) as f:
            rows = [r for r in csv.DictReader(f, delimiter="\t") if r.get("ratio")]
        if rows:
            runs.append((rows[0]["started"], name[:-4], rows))
    runs.sort()
    if not runs:
        return
    figures = []
    for _, _, rows in runs:
        for r in rows:
            key = f"{r['benchmark']}: {r['figure']}"
            if key not in figures:
                figures.append(key)
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as data:
        # One block per figure (gnuplot's index), one line per run that measured it.
        for key in figures:
            data.write(f"# {key}\n")
            for i, (_, _, rows) in enumerate(runs):
                for r in rows:
                    if f"{r['benchmark']}: {r['figure']}" == key:
                        data.write(f"{i}\t{r['ratio']}\n")
            data.write("\n\n")
    def label(started, rows):
        # "12-17 22:31 c85027b5c5, quick": the date from the run's start, the commit's first digits.
        when = started[5:16].replace("T", " ")
        quick = ", quick" if rows[0]["quick"] == "1" else ""
        return f"{when} {rows[0]['commit'][:10]}{quick}"

    labels = ", ".join(f"{quote(label(started, rows))} {i}"
                       for i, (started, _, rows) in enumerate(runs))
    plots = ", \\\n  ".join(
        f"{quote(data.name)} index {i} using 1:2 with linespoints lw 2 pt {(i % 13) + 1} "
        f"lc rgb {quote(COLOURS[i % len(COLOURS)])} dt {1 + (i // len(COLOURS)) % 3} "
        f"title {quote(key)}"
        for i, key in enumerate(figures))
    path = os.path.join(results, "history.png")
    gnuplot(f"""
set terminal pngcairo size 1500,{max(700, 200 + 19 * len(figures))} font "DejaVu Sans,10" noenhanced
set output {quote(path)}
set title "Ours over the peer, every kept run (a line going up is a regression)"
set logscale y
set ytics ({TICS})
set ylabel "ratio, ours / peer (log scale; below 1: ours is ahead)"
set xlabel "run (date, time and commit)"
set xrange [-0.5:{len(runs) - 0.5}]
set xtics ({labels}) rotate by -25
set grid ytics
set key outside right top vertical Left reverse width -6 font ",9" spacing 1.1
set bmargin 9
set arrow from graph 0, first 1 to graph 1, first 1 nohead lw 2 lc rgb "black"
plot {plots}
""")
    os.unlink(data.name)


def main(argv):
    if len(argv) == 4 and argv[1] == "report":
        return report(argv[2], argv[3])
    if len(argv) == 3 and argv[1] == "history":
        history(argv[2])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
