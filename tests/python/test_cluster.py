"""python3 -m bisphere.cluster against one run of the command-line tool: a
clip cut into parts over two local worker processes comes out with the
frames, timestamps, sound and metadata of one run; a worker killed mid-run
and a stopped run started again with --resume still give that output."""

import json
import os
import signal
import subprocess
import sys
import time

import numpy
import psutil
import pytest

from conftest import ffmpeg

CLI = os.environ.get("BISPHERE_CLI", "bisphere")
FRAMES = 96  # 3.2 s at 30 fps, a key frame every 15 frames
SIZE = (512, 256)


def cluster(*args, **options):
    return subprocess.run([sys.executable, "-m", "bisphere.cluster", *map(str, args)],
                          capture_output=True, text=True, timeout=600, **options)


def start_cluster(*args):
    return subprocess.Popen([sys.executable, "-m", "bisphere.cluster", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def tool(*args):
    done = subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return done


def probe(path, *entries):
    return json.loads(subprocess.run(["ffprobe", "-v", "error", *entries, "-of", "json",
                                      str(path)], check=True, capture_output=True).stdout)


def timestamps(path):
    frames = probe(path, "-select_streams", "v", "-show_entries", "frame=pts,pkt_duration")
    return [(f.get("pts"), f.get("pkt_duration")) for f in frames["frames"]]


def sound(path):
    """Every sound packet's timing and bytes."""
    return probe(path, "-select_streams", "a", "-show_entries",
                 "packet=pts,dts,duration,size,data", "-show_data")["packets"]


def frames_of(path):
    raw = subprocess.run([ffmpeg(), "-v", "error", "-i", str(path), "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    return numpy.frombuffer(raw, numpy.uint8).reshape(-1, SIZE[1], SIZE[0], 3)


def psnr(a, b):
    mse = numpy.mean((a.astype(numpy.float64) - b.astype(numpy.float64)) ** 2)
    return 99.0 if mse == 0 else 10 * numpy.log10(255.0 ** 2 / mse)


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    """The example photo as a 3.2 s clip with a 440 Hz tone: lens A's
    exposure swings over the clip (the gains follow it) and grain moves the
    seam's picture from frame to frame."""
    example = os.environ.get("BISPHERE_EXAMPLE") or os.path.join(
        os.path.dirname(__file__), "..", "..", "examples", "dual-fisheye.jpg")
    path = tmp_path_factory.mktemp("clip") / "clip.mp4"
    graph = ("[0:v]scale=512:256,split[a][b];[a]crop=256:256:0:0[l];"
             "[b]crop=256:256:256:0,eq=brightness='0.06*sin(2*PI*t/3)':eval=frame[r];"
             "[l][r]hstack,noise=alls=6:allf=t,format=yuv420p[v]")
    subprocess.run([ffmpeg(), "-v", "error", "-loop", "1", "-framerate", "30", "-i", example,
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                    "-filter_complex", graph, "-map", "[v]", "-map", "1:a", "-t", "3.2",
                    "-c:v", "libx264", "-g", "15", "-crf", "18", "-c:a", "aac",
                    str(path)], check=True)
    return path


@pytest.fixture(scope="module")
def one_run(clip, tmp_path_factory):
    """The tool's stitch of the whole clip, lossless (frames compare exactly)."""
    path = tmp_path_factory.mktemp("one") / "clip-pano.mp4"
    tool("stitch", clip, "--engine", "cpu", "--crf", "0", "-o", path)
    return path


def same_as_one_run(output, reference, exact=True):
    """Frames, timestamps, sound and metadata of one run (the pictures too
    when both are lossless)."""
    assert len(timestamps(output)) == FRAMES
    assert timestamps(output) == timestamps(reference)
    assert sound(output) and sound(output) == sound(reference)
    side = probe(output, "-select_streams", "v", "-show_entries", "stream_side_data")
    assert "equirectangular" in json.dumps(side)
    assert probe(output, "-show_entries", "format_tags") == probe(reference, "-show_entries",
                                                                  "format_tags")
    if exact:
        assert numpy.array_equal(frames_of(output), frames_of(reference))


def test_parts_over_two_workers_equal_one_run(clip, one_run, tmp_path):
    out = tmp_path / "out"
    done = cluster("stitch", clip, "--out-dir", out, "--workers", 2, "--segment-seconds", 1,
                   "--engine", "cpu", "--crf", 0)
    assert done.returncode == 0, done.stderr
    assert "(96 frames, 4 parts, 1 stream copied)" in done.stdout
    assert "done: 1 panorama, 0 failed" in done.stdout
    same_as_one_run(out / "clip-pano.mp4", one_run)
    # Nothing but the panorama reaches the output folder, and the parts'
    # folder beside it is gone.
    assert os.listdir(out) == ["clip-pano.mp4"]
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".")]


def test_a_fitted_lens_is_chosen_once_for_every_part(tmp_path):
    """A clip the default lens model misaligns: the lenses are fitted once,
    on the clip's frames as one run fits them, the line is said once, and
    every part (and the gains measured for it) uses that fit. Its parts of
    half a second end with one of three frames, a tenth of a second before
    the clip: a part that ends so near the end is not taken for a clip cut
    short."""
    frame = tmp_path / "wide.png"
    tool("synth", "--scene", "detailed", "--fov", "200", "--size", "512x256", "-o", frame)
    clip = tmp_path / "wide.mp4"
    subprocess.run([ffmpeg(), "-v", "error", "-loop", "1", "-framerate", "30", "-i", frame,
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                    "-vf", "noise=alls=4:allf=t,format=yuv420p", "-t", "1.6", "-c:v", "libx264",
                    "-g", "15", "-crf", "18", "-c:a", "aac", str(clip)], check=True)
    reference = tmp_path / "one.mp4"
    said = tool("stitch", clip, "--engine", "cpu", "--crf", "0", "-o", reference)
    assert "fitted the lens model" in said.stdout + said.stderr
    out = tmp_path / "out"
    done = cluster("stitch", clip, "--out-dir", out, "--workers", 2, "--segment-seconds", 0.5,
                   "--engine", "cpu", "--crf", 0)
    assert done.returncode == 0, done.stderr
    assert (done.stdout + done.stderr).count("fitted the lens model") == 1
    assert "(48 frames, 4 parts" in done.stdout
    assert numpy.array_equal(frames_of(out / "wide-pano.mp4"), frames_of(reference))


def test_joins_are_invisible_when_encoded_lossy(clip, one_run, tmp_path):
    """Each part starts with a key frame of its own: the frames on either
    side of each join are no worse than those within the parts."""
    out = tmp_path / "out"
    done = cluster("stitch", clip, "--out-dir", out, "--workers", 2, "--segment-seconds", 1,
                   "--engine", "cpu")
    assert done.returncode == 0, done.stderr
    tool("stitch", clip, "--engine", "cpu", "-o", tmp_path / "one.mp4")
    same_as_one_run(out / "clip-pano.mp4", tmp_path / "one.mp4", exact=False)
    got, want = frames_of(out / "clip-pano.mp4"), frames_of(one_run)
    scores = [psnr(a, b) for a, b in zip(got, want)]
    joins = {29, 30, 59, 60, 89, 90}
    within = [s for i, s in enumerate(scores) if i not in joins]
    assert min(scores[i] for i in joins) >= min(within) - 0.5, scores


def test_steadied_clip_follows_one_path(clip, tmp_path):
    reference = tmp_path / "one.mp4"
    first = subprocess.run([CLI, "stitch", clip, "--engine", "cpu", "--crf", "0", "--stabilize",
                            "-o", reference], capture_output=True, text=True)
    if first.returncode != 0 and "visual" in first.stderr:
        pytest.skip("this build sees no motion in the picture")
    assert first.returncode == 0, first.stderr
    out = tmp_path / "out"
    done = cluster("stitch", clip, "--out-dir", out, "--workers", 2, "--segment-seconds", 1,
                   "--engine", "cpu", "--crf", 0, "--stabilize")
    assert done.returncode == 0, done.stderr
    same_as_one_run(out / "clip-pano.mp4", reference)


def wait_for(condition, seconds=120):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return False


def part_records(work):
    return [n for _, _, names in os.walk(work) for n in names if n.startswith("part-")
            and n.endswith(".json")]


def parts_under_way(work):
    """Parts started (a try written) and not finished (no record yet)."""
    return [os.path.join(folder, n) for folder, _, names in os.walk(work) for n in names
            if n.endswith(".json.tries") and n[:-len(".tries")] not in names]


def test_a_killed_worker_costs_nothing(clip, one_run, tmp_path):
    out, work = tmp_path / "out", tmp_path / "work"
    run = start_cluster("stitch", clip, "--out-dir", out, "--work-dir", work, "--workers", 2,
                        "--segment-seconds", 0.5, "--engine", "cpu", "--crf", 0)
    try:
        # Once a part is finished and another is under way (started, not
        # finished), the workers go: the parts under way are stitched again.
        assert wait_for(lambda: part_records(work) and parts_under_way(work)), \
            "no part was under way"
        workers = [p for p in psutil.Process(run.pid).children(recursive=True)
                   if "spawn_main" in " ".join(p.cmdline())
                   and "resource_tracker" not in " ".join(p.cmdline())]
        assert workers
        for worker in workers:
            worker.kill()
        stdout, stderr = run.communicate(timeout=600)
    finally:
        if run.poll() is None:
            run.kill()
    assert run.returncode == 0, stderr
    assert "(96 frames, 7 parts, " in stdout
    assert "stitched again after a worker was lost, 1 stream copied)" in stdout, stdout
    same_as_one_run(out / "clip-pano.mp4", one_run)


def test_resume_keeps_what_a_stopped_run_finished(clip, one_run, tmp_path):
    out, work = tmp_path / "out", tmp_path / "work"
    args = ["stitch", clip, "--out-dir", out, "--work-dir", work, "--workers", 2,
            "--segment-seconds", 0.5, "--engine", "cpu", "--crf", 0]
    run = start_cluster(*args)
    try:
        assert wait_for(lambda: part_records(work)), "no part was finished"
        run.send_signal(signal.SIGINT)
        run.communicate(timeout=120)
    finally:
        if run.poll() is None:
            run.kill()
    if run.returncode == 0:
        pytest.skip("the run finished before it could be stopped")
    assert run.returncode == 130
    assert not os.path.exists(out / "clip-pano.mp4")
    done = cluster(*args, "--resume")
    assert done.returncode == 0, done.stderr
    assert "kept from an earlier run" in done.stdout
    same_as_one_run(out / "clip-pano.mp4", one_run)
    # Once it is there, --resume passes it over.
    again = cluster(*args, "--resume")
    assert again.returncode == 0, again.stderr
    assert "skipped:" in again.stdout and "done: 0 panoramas, 1 skipped, 0 failed" in again.stdout


def test_photos_and_a_video_in_one_run(clip, photo_png, tmp_path):
    inputs = tmp_path / "in"
    inputs.mkdir()
    for name in ("a.png", "b.png"):
        os.symlink(photo_png, inputs / name)
    os.symlink(clip, inputs / "c.mp4")
    (inputs / "d.jpg").write_bytes(b"not a picture")
    out = tmp_path / "out"
    done = cluster("stitch", inputs, "--out-dir", out, "--workers", 2, "--engine", "cpu")
    # The broken photo fails alone, with one line naming it.
    assert done.returncode == 1
    assert "d.jpg" in done.stderr and len(done.stderr.strip().splitlines()) == 1
    assert sorted(os.listdir(out)) == ["a-pano.jpg", "b-pano.jpg", "c-pano.mp4"]
    assert "done: 3 panoramas, 1 failed (98 frames" in done.stdout
    tool("stitch", photo_png, "--engine", "cpu", "-o", tmp_path / "one.jpg")
    assert (out / "a-pano.jpg").read_bytes() == (tmp_path / "one.jpg").read_bytes()


@pytest.mark.parametrize("args, words", [
    (["stitch", "x.mp4"], "--out-dir is required"),
    (["stitch", "x.mp4", "--out-dir", "o", "--workers", "0"], "not a number of workers"),
    (["stitch", "x.mp4", "--out-dir", "o", "--segment-seconds", "soon"], "not a number of"),
    (["stitch", "x.mp4", "--out-dir", "o", "--start", "1"], "--start is not taken"),
    (["stitch", "x.mp4", "--out-dir", "o", "--no-such-option"], "no-such-option"),
    (["render", "x.mp4"], "unknown command"),
    # Addresses that are none: refused before anything connects.
    (["stitch", "x.mp4", "--out-dir", "o", "--scheduler", "localhost"], "not a scheduler's address"),
    (["stitch", "x.mp4", "--out-dir", "o", "--scheduler", "tcp://127.0.0.1:abc"],
     "not a scheduler's address"),
    (["stitch", "x.mp4", "--out-dir", "o", "--scheduler", "tcp://[::1"],
     "not a scheduler's address"),
    (["stitch", "x.mp4", "--out-dir", "o", "--scheduler", "garbage://::"],
     "unknown address scheme 'garbage'"),
    (["stitch", "x.mp4", "--out-dir", "o", "--scheduler", ""], "--scheduler needs an address"),
])
def test_usage_errors(args, words, tmp_path):
    done = cluster(*args, cwd=tmp_path)
    assert done.returncode == 2
    assert words in done.stderr and len(done.stderr.strip().splitlines()) == 1


def test_refusals_before_any_work(clip, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "clip-pano.mp4").write_bytes(b"kept")
    done = cluster("stitch", clip, "--out-dir", out, "--workers", 1)
    assert done.returncode == 1 and "exists" in done.stderr
    assert (out / "clip-pano.mp4").read_bytes() == b"kept"
    done = cluster("stitch", clip, "--out-dir", tmp_path / "o2", "--scheduler",
                   "tcp://127.0.0.1:9")
    assert done.returncode == 1
    assert "cannot reach the Dask scheduler at tcp://127.0.0.1:9" in done.stderr


def test_folders_that_cannot_be_written_are_one_line(clip, photo_png, tmp_path):
    (tmp_path / "file").write_bytes(b"x")
    cases = [
        (["--out-dir", tmp_path / "file"], "the output folder"),
        (["--out-dir", tmp_path / "file" / "out"], "Not a directory"),
        (["--out-dir", tmp_path / "o1", "--work-dir", tmp_path / "file"], "the work folder"),
    ]
    for args, words in cases:
        done = cluster("stitch", photo_png, *args, "--workers", 1)
        assert done.returncode == 1, done.stderr
        assert words in done.stderr and len(done.stderr.strip().splitlines()) == 1, done.stderr
    # A foreign file where the run keeps its photos: one line, no traceback.
    work = tmp_path / "work"
    work.mkdir()
    (work / "photos").write_bytes(b"x")
    done = cluster("stitch", photo_png, "--out-dir", tmp_path / "o2", "--work-dir", work,
                   "--workers", 1)
    assert done.returncode == 1
    assert "photos" in done.stderr and len(done.stderr.strip().splitlines()) == 1, done.stderr


def test_one_run_at_a_time_per_output_folder(clip, tmp_path):
    out, work = tmp_path / "out", tmp_path / "work"
    args = ["stitch", clip, "--out-dir", out, "--work-dir", work, "--workers", 1,
            "--segment-seconds", 0.5, "--engine", "cpu"]
    first = start_cluster(*args)
    try:
        assert wait_for(lambda: os.path.exists(work / "lock")), "the first run took no lock"
        second = cluster(*args)
        assert second.returncode == 1
        assert "is being written by bisphere.cluster (process" in second.stderr
        assert len(second.stderr.strip().splitlines()) == 1, second.stderr
        stdout, stderr = first.communicate(timeout=600)
    finally:
        if first.poll() is None:
            first.kill()
    # The first run was left alone: it finishes and leaves no work folder.
    assert first.returncode == 0, stderr
    assert os.listdir(out) == ["clip-pano.mp4"] and not os.path.exists(work)


def test_a_worker_without_the_module(clip, tmp_path):
    """Workers started where bisphere cannot be imported: one clear line."""
    # Whatever bisphere is installed, the workers find this one first.
    (tmp_path / "bisphere").mkdir()
    (tmp_path / "bisphere" / "__init__.py").write_text("raise ImportError('not here')\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    port = 8786 + os.getpid() % 1000
    address = f"tcp://127.0.0.1:{port}"
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                                  "--host", "127.0.0.1", "--port", str(port),
                                  "--no-dashboard"],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address,
                               "--nthreads", "1", "--no-dashboard"], cwd=tmp_path,
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        done = cluster("stitch", clip, "--out-dir", tmp_path / "out", "--scheduler", address)
    finally:
        for p in (worker, scheduler):
            p.terminate()
            p.wait(timeout=30)
    assert done.returncode == 1, done.stderr
    assert "lacks the bisphere module" in done.stderr
