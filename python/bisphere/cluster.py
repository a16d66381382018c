"""Stitching over the workers of a Dask cluster.

    python3 -m bisphere.cluster stitch IN... --out-dir DIR
        [--scheduler ADDRESS | --workers N] [--segment-seconds S]
        [--work-dir DIR] [--resume] [the stitch options of the bisphere tool]

Photos go in batches, a task each. A video is cut at its key frames into parts of
about --segment-seconds; the workers stitch the parts (decoding, stitching
and encoding with the tool's own code, through this package's compiled
module), and the parts are joined by stream copy into one file, with the
sound and the other streams copied once from the input, its tags, and the
spherical metadata: the frames, timestamps and sound of one `bisphere stitch`
run over the whole clip.

What holds for the whole clip is decided once, before the parts: the lenses'
colour gains and fall-off follow the estimates made over the whole clip (each
part measures its own frames first, and every part then follows all of them,
as one run does), and --stabilize's path is worked out over the whole clip.

Parts are written to a work folder beside the output folder (never into it)
and moved into place when done. A worker that dies has its tasks run again
elsewhere; a run stopped and started again with --resume keeps the parts and
panoramas already done. docs/scale-out.md has more.
"""

import hashlib
import json
import os
import shutil
import sys
import time

PROGRAM = "bisphere.cluster"

USAGE = f"""usage: python3 -m {PROGRAM} stitch IN... --out-dir DIR
         [--scheduler ADDRESS | --workers N] [--segment-seconds S]
         [--work-dir DIR] [--resume] [options of 'bisphere stitch']

Stitches dual-fisheye photos and videos (files or folders) into DIR over the
workers of a Dask cluster: the scheduler at ADDRESS (tcp://host:8786), or N
worker processes on this machine (default: one per core).

  --out-dir DIR          folder of the panoramas (created when missing)
  --scheduler ADDRESS    a running Dask scheduler whose workers have the
                         bisphere module and see the inputs and DIR
  --workers N            local worker processes when no scheduler is given
  --segment-seconds S    videos are cut at key frames into parts of about S
                         seconds (default 10), stitched side by side
  --work-dir DIR         where parts are kept until joined (default: a
                         hidden folder beside the output folder, on the
                         same shared storage)
  --resume               keep the panoramas and the parts a stopped run
                         finished, and do the rest
  -h, --help             this text

Any other option goes to the stitch command as 'bisphere stitch' takes it
(except -o, --at, --start, --duration, --frames, --keep-partial and
--skip-existing). Exit codes: 0 done, 1 failed, 2 usage error.
"""


# Frames before each part that are stitched and left out, so that the seam,
# which follows a video's frames over time, meets the part as one run would.
LEAD_IN_FRAMES = 40
# The most photos one task stitches.
PHOTO_BATCH = 16


class UsageError(Exception):
    pass


class Failure(Exception):
    pass


# --- the workers' side ---------------------------------------------------------

def _module():
    from bisphere import _bisphere
    return _bisphere


def _task(args, request):
    return json.loads(_module()._clip_task(list(args), json.dumps(request)))


def _write_json(path, value):
    temporary = f"{path}.{os.getpid()}.tmp"
    with open(temporary, "w") as f:
        json.dump(value, f)
    os.replace(temporary, path)


def _read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def worker_version():
    """The module's version on a worker: what the client checks first."""
    module = _module()
    if not hasattr(module, "_clip_task"):
        raise ImportError(f"bisphere {module.__version__} without the cluster's tasks")
    return module.__version__


def _kept(record, key, work):
    """What `work` answers, kept in `record` for a rerun (a worker that died
    after it, or --resume)."""
    done = _read_json(record)
    if done and done.get("key") == key:
        return done["value"]
    value = work()
    _write_json(record, {"key": key, "value": value})
    return value


def probe(args, path):
    return _task(args, {"task": "probe", "input": path})


def _with_lens(request, lens):
    """The request with the lenses chosen once for the clip (at its probe),
    when a choice was made there."""
    if lens is not None:
        request["lens"] = lens["fit"]
    return request


def plan_motion(args, path, record, key, lens=None):
    request = _with_lens({"task": "motion", "input": path}, lens)
    return _kept(record, key, lambda: _task(args, request))


def measure_part(args, path, part, record, key, lens=None):
    request = _with_lens({"task": "measure", "input": path}, lens)
    request.update(part)
    return _kept(record, key, lambda: _task(args, request)["estimates"])


def stitch_part(args, path, part, record, estimates, motion, lens=None):
    """Stitches one part into part["file"], unless a finished one is there
    (a rerun after a worker died, or --resume): the record beside it says
    what it holds."""
    done = _read_json(record)
    if done and done.get("key") == part["key"] and os.path.exists(part["file"]):
        done["kept"] = True
        return done
    # Each start of this run's task leaves a line: a second one means the
    # worker that started it first was lost.
    tries = f"{record}.tries"
    with open(tries, "a") as f:
        f.write(f"{part['run']}\n")
    gains = sorted((e for batch in estimates for e in batch), key=lambda e: e[0])
    request = {"task": "stitch", "input": path, "output": part["file"],
               "from": part["from"], "to": part["to"], "frames": part["frames"],
               "first_frame": part["first_frame"], "lead_from": part["lead_from"],
               "lead_first_frame": part["lead_first_frame"], "estimates": gains,
               "motion": motion}
    written = _task(args, _with_lens(request, lens))
    result = {"key": part["key"], "frames": written["frames"], "shift": written["shift"],
              "file": part["file"]}
    _write_json(record, result)
    with open(tries) as f:
        result["tries"] = sum(1 for line in f if line.strip() == part["run"])
    return result


def join_parts(args, path, parts, output):
    request = {"task": "join", "input": path, "output": output,
               "parts": [{"path": p["file"], "shift": p["shift"]} for p in parts]}
    joined = _task(args, request)
    joined["parts"] = len(parts)
    return joined


def stitch_photos(args, items):
    """A batch of photos: [{"input", "output"}...]; each one's result, ok or
    its error."""
    return _task(args, {"task": "photos", "items": items})["results"]


# --- the client's side ---------------------------------------------------------

def _split(argv):
    """Our options, and the rest for the stitch command."""
    if not argv or argv[0] in ("-h", "--help"):
        raise SystemExit(_help())
    if argv[0] != "stitch":
        raise UsageError(f"unknown command '{argv[0]}' (the command is: stitch)")
    ours = {"out_dir": None, "scheduler": None, "workers": None, "segment_seconds": 10.0,
            "work_dir": None, "resume": False,
            # Names this run in what its tasks leave (a part's tries).
            "run": f"{os.getpid()}-{time.time_ns()}"}
    valued = {"--out-dir": "out_dir", "--scheduler": "scheduler", "--workers": "workers",
              "--segment-seconds": "segment_seconds", "--work-dir": "work_dir"}
    rest = []
    words = list(argv[1:])
    i = 0
    while i < len(words):
        word = words[i]
        name, _, inline = word.partition("=")
        if word in ("-h", "--help"):
            raise SystemExit(_help())
        if word == "--resume":
            ours["resume"] = True
        elif name in valued:
            if inline == "" and "=" not in word:
                if i + 1 >= len(words):
                    raise UsageError(f"{name} needs a value")
                i += 1
                inline = words[i]
            ours[valued[name]] = inline
        else:
            rest.append(word)
        i += 1
    if not ours["out_dir"]:
        raise UsageError("--out-dir is required: the folder the panoramas go to")
    if ours["scheduler"] is not None:
        ours["scheduler"] = _scheduler_address(ours["scheduler"])
    if ours["scheduler"] and ours["workers"]:
        raise UsageError("--workers starts workers here; with --scheduler the cluster has its own")
    try:
        if ours["workers"] is not None:
            ours["workers"] = int(ours["workers"])
            if not 1 <= ours["workers"] <= 1024:
                raise ValueError
    except ValueError:
        raise UsageError(f"--workers '{ours['workers']}' is not a number of workers (1 to 1024)")
    try:
        ours["segment_seconds"] = float(ours["segment_seconds"])
        if not 0.1 <= ours["segment_seconds"] <= 86400:
            raise ValueError
    except ValueError:
        raise UsageError(f"--segment-seconds '{ours['segment_seconds']}' is not a number of "
                         "seconds (0.1 or more)")
    return ours, rest


def _scheduler_address(address):
    """A scheduler's address as Dask takes it (tcp://HOST:PORT and the like),
    checked before anything connects; UsageError in one line otherwise."""
    if not address.strip():
        raise UsageError("--scheduler needs an address (tcp://HOST:PORT)")
    from distributed.comm import parse_address, registry
    from distributed.comm.addressing import parse_host_port
    try:
        scheme, location = parse_address(address, strict=True)
        registry.get_backend(scheme)
        if scheme in ("tcp", "tls"):
            parse_host_port(location, default_port=8786)
    except Exception as e:
        raise UsageError(f"--scheduler '{address}' is not a scheduler's address "
                         f"(tcp://HOST:PORT): {_one_line(e)}")
    return address


def _help():
    sys.stdout.write(USAGE)
    return 0


def _default_work_dir(out_dir):
    out = os.path.abspath(out_dir).rstrip("/")
    parent, name = os.path.split(out)
    return os.path.join(parent, f".{name}.bisphere-parts")


def _clip_key(path, args):
    """Names a clip's parts after the input file and the options they were
    made with, so that --resume never takes parts made otherwise."""
    info = os.stat(path)
    text = json.dumps([os.path.abspath(path), info.st_size, info.st_mtime_ns, args])
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def _parts(probed, seconds):
    """Cuts a clip at key frames into parts of about `seconds`."""
    frames = probed["frames"]
    if not frames:
        return []
    num, den = probed["time_base"]
    step = seconds * den / num  # ticks
    starts = [frames[0]]
    for key in probed["keys"]:
        if key > starts[-1] and key - starts[-1] >= step:
            starts.append(key)
    parts = []
    import bisect
    for i, start in enumerate(starts):
        end = starts[i + 1] if i + 1 < len(starts) else None
        first = bisect.bisect_left(frames, start)
        last = bisect.bisect_left(frames, end) if end is not None else len(frames)
        # The frames before the part that the seam is led in with.
        lead = max(0, first - LEAD_IN_FRAMES)
        parts.append({"from": start, "to": end, "first_frame": first, "frames": last - first,
                      "lead_from": frames[lead] if lead < first else None,
                      "lead_first_frame": lead})
    return parts


class _Bar:
    """One bar over all frames of all inputs, on a terminal."""

    def __init__(self, quiet):
        self.total = 0
        self.done = 0
        self.quiet = quiet
        self.shown = not quiet and sys.stderr.isatty()

    def add(self, frames):
        self.total += frames
        self.draw()

    def advance(self, frames):
        self.done += frames
        self.draw()

    def draw(self):
        if not self.shown or self.total <= 0:
            return
        width = 30
        filled = int(width * min(self.done, self.total) / self.total)
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] "
                         f"{self.done}/{self.total} frames")
        sys.stderr.flush()

    def message(self, line, error=False):
        if self.quiet and not error:
            return
        if self.shown:
            sys.stderr.write("\r\033[K")
        print(line, file=sys.stderr if error else sys.stdout, flush=True)
        self.draw()

    def close(self):
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def _connect(ours):
    import logging
    from distributed import Client, LocalCluster
    if ours["scheduler"]:
        try:
            return Client(ours["scheduler"], timeout="10s"), None
        except Exception as e:
            raise Failure(f"cannot reach the Dask scheduler at {ours['scheduler']}: "
                          f"{_one_line(e)}")
    workers = ours["workers"] or os.cpu_count() or 1
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=None, silence_logs=logging.CRITICAL)
    return Client(cluster), cluster


def _check_workers(client, version):
    """Every worker must have the module, at the client's version."""
    try:
        client.wait_for_workers(1, timeout=60)
    except (OSError, TimeoutError):
        raise Failure("the Dask scheduler has no worker")
    try:
        versions = client.run(worker_version)
    except Exception as e:  # the worker's import error, however Dask wraps it
        raise Failure(f"a Dask worker lacks the bisphere module ({_one_line(e)}): install the "
                      "same bisphere on every worker, or put its folder on the workers' "
                      "PYTHONPATH")
    other = {address: v for address, v in versions.items() if v != version}
    if other:
        address, v = next(iter(other.items()))
        raise Failure(f"the Dask worker {address} has bisphere {v}, and this machine {version}: "
                      "install the same version everywhere")
    return len(versions)


def _make_folder(path, what):
    """Creates a folder (and its parents) that the run writes into; Failure in
    one line when it cannot be made or written."""
    try:
        os.makedirs(path, exist_ok=True)
    except FileExistsError:
        raise Failure(f"{what} '{path}' is a file, not a folder")
    except OSError as e:
        raise Failure(f"cannot make {what} '{path}': {e.strerror or _one_line(e)}")
    if not os.path.isdir(path):
        raise Failure(f"{what} '{path}' is not a folder")
    if not os.access(path, os.W_OK | os.X_OK):
        raise Failure(f"cannot write into {what} '{path}': permission denied")
    try:  # a read-only mount answers only to a write
        probe = os.path.join(path, f".bisphere-probe-{os.getpid()}")
        with open(probe, "w"):
            pass
        os.remove(probe)
    except OSError as e:
        raise Failure(f"cannot write into {what} '{path}': {e.strerror or _one_line(e)}")


class _OutputLock:
    """One run at a time per output folder: a lock held on a file in the work
    folder, which says who holds it. The work folder goes when the run leaves
    nothing in it."""

    NAME = "lock"

    def __init__(self, work_dir, out_dir):
        self.work_dir, self.out_dir = work_dir, out_dir
        self.path = os.path.join(work_dir, self.NAME)
        self.file = None

    def __enter__(self):
        import fcntl
        import socket
        try:
            self.file = open(self.path, "a+")
        except OSError as e:
            raise Failure(f"cannot lock the work folder '{self.work_dir}': "
                          f"{e.strerror or _one_line(e)}")
        try:
            fcntl.lockf(self.file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            self.file.seek(0)
            holder = self.file.read().strip() or "another run"
            self.file.close()
            self.file = None
            raise Failure(f"the output folder '{self.out_dir}' is being written by {holder}: "
                          "one run at a time per output folder")
        self.file.seek(0)
        self.file.truncate()
        self.file.write(f"{PROGRAM} (process {os.getpid()} on {socket.gethostname()}, since "
                        f"{time.strftime('%Y-%m-%d %H:%M:%S')})\n")
        self.file.flush()
        return self

    def __exit__(self, *exc):
        if self.file is not None:
            try:
                os.remove(self.path)
            except OSError:
                pass
            self.file.close()
        try:
            os.rmdir(self.work_dir)
        except OSError:
            pass
        return False


def _move_into_place(source, target):
    try:
        os.replace(source, target)
    except OSError:
        # Another file system: copied under a hidden name, then renamed.
        temporary = os.path.join(os.path.dirname(target), f".{os.path.basename(target)}.part")
        shutil.copyfile(source, temporary)
        os.replace(temporary, target)
        os.remove(source)


def run(argv):
    ours, rest = _split(argv)
    _bisphere = _module()
    out_dir = ours["out_dir"]
    _make_folder(out_dir, "the output folder")
    args = rest + ["--out-dir", out_dir]
    try:
        plan = _task(args, {"task": "plan"})
        jobs = plan["jobs"]
    except Exception as e:
        if type(e).__name__ == "UsageError":
            raise UsageError(str(e))
        raise Failure(str(e))
    quiet = "--quiet" in rest or "-q" in rest
    force = "--force" in rest
    work_dir = os.path.abspath(ours["work_dir"] or _default_work_dir(out_dir))
    if os.path.abspath(work_dir) == os.path.abspath(out_dir):
        raise UsageError("--work-dir must not be the output folder")
    _make_folder(work_dir, "the work folder")
    with _OutputLock(work_dir, out_dir):
        return _run_locked(ours, rest, args, jobs, plan, work_dir, quiet, force, _bisphere)


def _run_locked(ours, rest, args, jobs, plan, work_dir, quiet, force, _bisphere):
    task_args = args + ["--quiet"]
    bar = _Bar(quiet)
    # Folders the walk passed over: a loop of links is a note, an unreadable
    # sub-folder a failure of its own, as in the tool.
    for line in plan.get("notes", []):
        bar.message(line)
    for line in plan.get("failures", []):
        bar.message(f"{PROGRAM}: {line}", error=True)
    walk_failed = len(plan.get("failures", []))
    skipped, todo = 0, []
    for job in jobs:
        if os.path.lexists(job["output"]):
            if ours["resume"]:
                skipped += 1
                bar.message(f"skipped: {os.path.abspath(job['output'])} exists")
                continue
            if not force:
                raise Failure(f"'{job['output']}' exists (--force replaces it, --resume keeps it "
                              "and goes on with the rest)")
        todo.append(job)

    started = time.monotonic()
    failed, frames, workers = 0, 0, 0
    if todo:
        client, cluster = _connect(ours)
        try:
            workers = _check_workers(client, _bisphere.__version__)
            os.makedirs(work_dir, exist_ok=True)
            failed, frames = _stitch_all(client, todo, task_args, ours, work_dir, bar, workers)
        finally:
            bar.close()
            client.close()
            if cluster is not None:
                cluster.close()
    elapsed = time.monotonic() - started
    done = len(todo) - failed
    failed += walk_failed
    line = f"done: {done} panorama{'' if done == 1 else 's'}"
    if skipped:
        line += f", {skipped} skipped"
    line += f", {failed} failed"
    if workers:
        rate = frames / elapsed if elapsed > 0 else 0.0
        line += (f" ({frames} frame{'' if frames == 1 else 's'} in {elapsed:.1f} s, "
                 f"{rate:.2f} frames/s, {workers} worker{'' if workers == 1 else 's'})")
    if not quiet:
        print(line, flush=True)
    return 1 if failed else 0


def _stitch_all(client, jobs, args, ours, work_dir, bar, workers):
    from distributed import as_completed

    retries = 1
    videos = [j for j in jobs if j["video"]]
    photos = [j for j in jobs if not j["video"]]
    pending = {}  # future -> (what, job, extra)
    failed, frames = 0, 0

    def submit(kind, job, function, *arguments, extra=None, **options):
        future = client.submit(function, *arguments, pure=False, retries=retries, **options)
        pending[future] = (kind, job, extra)
        return future

    photo_dir = os.path.join(work_dir, "photos")
    if photos:
        os.makedirs(photo_dir, exist_ok=True)
    # Photos go in batches that share a stitcher, small enough to keep every
    # worker busy (four batches each at least), at most PHOTO_BATCH.
    batch = max(1, min(PHOTO_BATCH, len(photos) // (4 * workers)))
    for start in range(0, len(photos), batch):
        group = photos[start:start + batch]
        items = [{"input": job["input"],
                  "output": os.path.join(photo_dir, f"{start + i}-"
                                         f"{os.path.basename(job['output'])}")}
                 for i, job in enumerate(group)]
        submit("photos", {"input": group[0]["input"], "batch": group}, stitch_photos, args,
               items, extra=items)
    bar.add(len(photos))
    for job in videos:
        submit("probe", job, probe, args, job["input"])

    clips = {}
    completed = as_completed(list(pending))
    for future in completed:
        kind, job, extra = pending.pop(future)
        try:
            result = future.result()
        except Exception as e:  # the task's own error, one line
            if job.get("failed"):
                continue
            job["failed"] = True
            failed += len(job.get("batch", [job]))
            line = _one_line(e)
            # The task's own line names the input where it is about it.
            named = line if line.startswith(f"'{job['input']}'") else f"'{job['input']}': {line}"
            bar.message(f"{PROGRAM}: {named}", error=True)
            clip = clips.get(job["input"])
            if clip:
                for f in clip["futures"]:
                    client.cancel(f)
            continue
        if job.get("failed"):
            continue
        if kind == "photos":
            for photo, item, answer in zip(job["batch"], extra, result):
                bar.advance(1)
                if "error" in answer:
                    failed += 1
                    bar.message(f"{PROGRAM}: {answer['error']}", error=True)
                    continue
                _move_into_place(item["output"], photo["output"])
                frames += 1
                bar.message(f"panorama: {os.path.abspath(photo['output'])}")
        elif kind == "probe":
            for note in result.get("lens_notes", []):
                bar.message(note)
            clip = _plan_clip(client, job, result, args, ours, work_dir, submit)
            clips[job["input"]] = clip
            bar.add(sum(p["frames"] for p in clip["parts"]))
            for f in clip["futures"]:
                completed.add(f)
        elif kind == "part":
            bar.advance(result["frames"])
            if result.get("kept"):
                clips[job["input"]]["kept"] += 1
            if result.get("tries", 1) > 1:
                clips[job["input"]]["again"] += 1
        elif kind == "join":
            _move_into_place(extra["file"], job["output"])
            clip = clips[job["input"]]
            frames += result["frames"]
            copied = result["copied"]
            line = (f"video: {os.path.abspath(job['output'])} ({result['frames']} frames, "
                    f"{result['parts']} part{'' if result['parts'] == 1 else 's'}")
            if clip["kept"]:
                line += f", {clip['kept']} kept from an earlier run"
            if clip["again"]:
                line += (f", {clip['again']} stitched again after a worker was lost")
            if copied:
                line += f", {copied} stream{'' if copied == 1 else 's'} copied"
            bar.message(line + ")")
            for note in result.get("notes", []):
                bar.message(note)
            shutil.rmtree(clip["dir"], ignore_errors=True)
    # The photos went into place as they came: their folder goes too.
    shutil.rmtree(photo_dir, ignore_errors=True)
    return failed, frames


def _plan_clip(client, job, probed, args, ours, work_dir, submit):
    path = job["input"]
    key = _clip_key(path, args)
    stem = os.path.splitext(os.path.basename(job["output"]))[0]
    folder = os.path.join(work_dir, f"{stem}-{key}")
    # Parts of this output made from another input or with other options
    # (--resume after a change) are of no use any more.
    for name in os.listdir(work_dir):
        other = name[len(stem) + 1:]
        if (name.startswith(f"{stem}-") and name != os.path.basename(folder) and len(other) == 16
                and all(c in "0123456789abcdef" for c in other)):
            shutil.rmtree(os.path.join(work_dir, name), ignore_errors=True)
    os.makedirs(folder, exist_ok=True)
    parts = _parts(probed, ours["segment_seconds"])
    if not parts:
        raise Failure(f"'{path}' has no video frame")
    futures = []
    # The lenses, when the probe chose them: every task stitches with them.
    lens = {"fit": probed["lens"]} if "lens" in probed else None
    motion = submit("motion", job, plan_motion, args, path, os.path.join(folder, "motion.json"),
                    key, lens)
    # A part follows the gains estimated on the parts before it, and makes
    # its own as it goes: the last part's frames need no measuring.
    measures = [submit("measure", job, measure_part, args, path,
                       {k: p[k] for k in ("from", "to", "first_frame", "frames")},
                       os.path.join(folder, f"gains-{n:04d}.json"), f"{key}:{p['from']}",
                       lens)
                for n, p in enumerate(parts[:-1])]
    futures += [motion] + measures
    stitched = []
    for number, p in enumerate(parts):
        p["file"] = os.path.join(folder, f"part-{number:04d}.mp4")
        p["key"] = f"{key}:{p['from']}:{p['to']}"
        p["run"] = ours["run"]
        record = os.path.join(folder, f"part-{number:04d}.json")
        stitched.append(submit("part", job, stitch_part, args, path, p, record,
                               measures[:number], motion, lens))
    futures += stitched
    ext = os.path.splitext(job["output"])[1]
    joined = os.path.join(folder, f"joined{ext}")
    futures.append(submit("join", job, join_parts, args, path, stitched, joined,
                          extra={"file": joined}))
    return {"parts": parts, "futures": futures, "dir": folder, "kept": 0, "again": 0}


def _one_line(error):
    text = str(error).strip().splitlines()
    return text[-1] if text else type(error).__name__


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    try:
        return run(argv)
    except SystemExit as e:
        return e.code if isinstance(e.code, int) else 0
    except UsageError as e:
        print(f"{PROGRAM}: {e} (see --help)", file=sys.stderr)
        return 2
    except Failure as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted; --resume goes on from the parts done", file=sys.stderr)
        return 130
    except Exception as e:  # whatever Dask or the file system raise: one line, no traceback
        print(f"{PROGRAM}: {_one_line(e)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    # The tasks go to the workers by name, from the package they import
    # (not from this script's copy of the module).
    from bisphere.cluster import main as package_main
    sys.exit(package_main())
