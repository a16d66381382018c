"""`bisphere view`'s server without a browser: what it serves and refuses, the
token and the Host header, ranges, the stitch with a turn, and how the
command starts and stops."""
import json
import os
import shutil
import signal
import subprocess

import pytest

from conftest import Viewer, make_frame_and_panorama, run_tool


@pytest.fixture(scope="module")
def tree(tmp_module):
    """served/ (a folder) and named/one-pano.jpg (a file) are named; the rest
    lies around them."""
    frame, pano = make_frame_and_panorama(tmp_module / "served")
    served = tmp_module / "served"
    shutil.copy(frame, tmp_module / "secret.jpg")
    os.symlink("../secret.jpg", served / "out.jpg")
    os.symlink("frame-pano.jpg", served / "inside.jpg")
    shutil.copy(frame, served / ".hidden.jpg")
    (served / "notes.txt").write_text("not a picture\n")
    named = tmp_module / "named"
    named.mkdir()
    shutil.copy(frame, named / "one.jpg")
    shutil.copy(pano, named / "one-pano.jpg")
    shutil.copy(frame, named / "other.jpg")
    shutil.copy(pano, served / "lone-pano.png")  # a panorama without its frame
    return tmp_module


@pytest.fixture(scope="module")
def viewer(tree):
    v = Viewer(tree, ["view", "--no-browser", "served", "named/one-pano.jpg"])
    yield v
    assert v.stop(signal.SIGTERM) == 0


# (what, method, path, token, host, status): the token "query" or "header"
# (or None), the Host header's name (or the right one).
REQUESTS = [
    ("a served panorama", "GET", "/files/served/frame-pano.jpg", "query", None, 200),
    ("a named file", "GET", "/files/one-pano.jpg", "header", None, 200),
    ("a link inside its folder", "GET", "/files/served/inside.jpg", "query", None, 200),
    ("localhost", "GET", "/files/served/frame.jpg", "query", "localhost", 200),
    ("the page without a token", "GET", "/", None, None, 200),
    ("traversal ..", "GET", "/files/served/../secret.jpg", "query", None, 403),
    ("traversal %2e%2e", "GET", "/files/served/%2e%2e/secret.jpg", "query", None, 403),
    ("traversal %2e%2e%2f", "GET", "/files/served%2f%2e%2e%2fsecret.jpg", "query", None, 403),
    ("a dot name", "GET", "/files/served/./frame.jpg", "query", None, 403),
    ("an absolute path", "GET", "/files//etc/passwd", "query", None, 403),
    ("an absolute path, %2f", "GET", "/files/%2fetc%2fpasswd", "query", None, 403),
    ("a link out of the folder", "GET", "/files/served/out.jpg", "query", None, 403),
    ("a file beside a named one", "GET", "/files/other.jpg", "query", None, 404),
    ("below a named file", "GET", "/files/one-pano.jpg/x.jpg", "query", None, 404),
    ("beside a named folder", "GET", "/files/secret.jpg", "query", None, 404),
    ("a hidden file", "GET", "/files/served/.hidden.jpg", "query", None, 404),
    ("not a photo or video", "GET", "/files/served/notes.txt", "query", None, 404),
    ("a missing file", "GET", "/files/served/missing.jpg", "query", None, 404),
    ("a page path with ..", "GET", "/vendor/../index.html", None, None, 404),
    ("a file without the token", "GET", "/files/served/frame.jpg", None, None, 403),
    ("a file with a wrong token", "GET", "/files/served/frame.jpg", "wrong", None, 403),
    ("the list without the token", "GET", "/api/list", None, None, 403),
    ("a stitch without the token", "POST", "/api/restitch", None, None, 403),
    ("a stitch with the token in the query", "POST", "/api/restitch", "query", None, 403),
    ("another host's name", "GET", "/", None, "evil.example", 403),
    ("another port", "GET", "/", None, "127.0.0.1:1", 403),
    ("no Host at all", "GET", "/", None, "", 403),
]


@pytest.mark.parametrize("what,method,path,token,host,status", REQUESTS,
                         ids=[r[0] for r in REQUESTS])
def test_serves_only_what_was_named(viewer, what, method, path, token, host, status):
    headers = {}
    if token == "header":
        headers["X-Bisphere-Token"] = viewer.token
    elif token == "query":
        path += ("&" if "?" in path else "?") + "token=" + viewer.token
    elif token == "wrong":
        path += "?token=" + "0" * 32
    if host not in (None, "") and ":" not in host:
        host = f"{host}:{viewer.port}"
    body = '{"path": "served/frame-pano.jpg"}' if method == "POST" else None
    got, content, _ = viewer.request(method, path, headers, body, host)
    assert got == status, content
    if status != 200:
        assert json.loads(content)["error"]


# (Range header, status, the bytes answered as a slice of the file; n: its size).
RANGES = [
    ("bytes=100-199", 206, lambda n: slice(100, 200)),
    ("bytes=-100", 206, lambda n: slice(n - 100, n)),
    ("bytes=0-{past}", 206, lambda n: slice(0, n)),  # an end past the file's end
    ("bytes=-{past}", 206, lambda n: slice(0, n)),
    ("bytes={past}-", 416, None),
]


@pytest.mark.parametrize("asked,status,cut", RANGES, ids=[r[0] for r in RANGES])
def test_ranges_for_video_players(viewer, tree, asked, status, cut):
    whole = (tree / "served" / "frame-pano.jpg").read_bytes()
    got, content, headers = viewer.request(
        "GET", "/files/served/frame-pano.jpg?token=" + viewer.token,
        {"Range": asked.format(past=len(whole) + 1000)})
    assert got == status
    if cut:
        piece = cut(len(whole))
        assert content == whole[piece]
        assert headers["Content-Range"] == f"bytes {piece.start}-{piece.stop - 1}/{len(whole)}"
    else:
        assert headers["Content-Range"] == f"bytes */{len(whole)}"


def test_list_and_facts(viewer):
    token = {"X-Bisphere-Token": viewer.token}
    _, content, _ = viewer.request("GET", "/api/list", token)
    files = {f["path"]: f for f in json.loads(content)["files"]}
    # The frame is its panorama's source, not an entry of its own.
    assert "served/frame.jpg" not in files
    assert files["served/frame-pano.jpg"]["source"] == "served/frame.jpg"
    assert files["one-pano.jpg"]["source"] is None  # one.jpg is not served
    assert "served/out.jpg" not in files and "served/.hidden.jpg" not in files
    _, content, _ = viewer.request("GET", "/api/info?path=served/frame-pano.jpg", token)
    facts = json.loads(content)
    assert (facts["width"], facts["height"]) == (512, 256)
    assert facts["projection"]["ProjectionType"] == "equirectangular"
    assert facts["source"]["file"].endswith("/served/frame.jpg")
    assert facts["source"]["output"].endswith("/served/frame-turned1-pano.jpg")


def test_facts_name_the_camera_and_the_lens_fit_kept_for_it(tmp_path, lens_cache):
    # Lenses of 200 degrees, which the default model misaligns: the stitch
    # fits the model and keeps the fit for the camera its EXIF names.
    run_tool(tmp_path, "synth", "-o", "cam.jpg", "--size", "512x256", "--fov", "200")
    subprocess.run(["exiv2", "-M", "set Exif.Image.Make TestCam", "-M",
                    "set Exif.Image.Model X1", "cam.jpg"], cwd=tmp_path, check=True)
    run_tool(tmp_path, "stitch", "cam.jpg")
    v = Viewer(tmp_path, ["view", "--no-browser", "cam-pano.jpg"])
    try:
        _, content, _ = v.request("GET", "/api/info?path=cam-pano.jpg",
                                  {"X-Bisphere-Token": v.token})
    finally:
        assert v.stop() == 0
    facts = json.loads(content)
    assert facts["camera"] == "TestCam / X1"
    assert facts["lensFit"]["file"].startswith(str(lens_cache))
    assert abs(facts["lensFit"]["profile"]["lenses"]["A"]["fieldOfView"] - 200) < 1


def restitch(viewer, path, yaw="0", pitch="0", roll="0"):
    body = json.dumps({"path": path, "yaw": yaw, "pitch": pitch, "roll": roll})
    status, content, _ = viewer.request("POST", "/api/restitch",
                                        {"X-Bisphere-Token": viewer.token,
                                         "Content-Type": "application/json"}, body)
    return status, json.loads(content)


def test_stitch_with_a_turn_writes_a_new_file_beside_and_never_over_one(viewer, tree):
    served = tree / "served"
    # A file already has the first new name: it is left alone.
    (served / "frame-turned1-pano.jpg").write_bytes(b"someone else's")
    status, answer = restitch(viewer, "served/frame-pano.jpg", "-30", "10.5", "5")
    assert status == 200, answer
    written = served / "frame-turned2-pano.jpg"
    assert answer["file"] == str(written)
    assert answer["command"] == ["bisphere", "stitch", str(served / "frame.jpg"), "-o",
                                 str(written), "--yaw", "-30", "--pitch", "10.5", "--roll", "5"]
    assert (served / "frame-turned1-pano.jpg").read_bytes() == b"someone else's"
    # The same bytes as the command run by hand.
    run_tool(tree, "stitch", answer["command"][2], "-o", str(tree / "by-hand.jpg"),
             *answer["command"][5:])
    assert written.read_bytes() == (tree / "by-hand.jpg").read_bytes()
    # A named panorama's new file lies beside it and is served from now on.
    status, answer = restitch(viewer, "one-pano.jpg", yaw="90")
    assert status == 200, answer
    assert answer["file"] == str(tree / "named" / "one-turned1-pano.jpg")
    assert viewer.request("GET", f"/files/{answer['path']}?token={viewer.token}")[0] == 200


@pytest.mark.parametrize("path,angles,status", [
    ("served/lone-pano.png", {}, 409),  # no frame beside it
    ("served/frame-pano.jpg", {"yaw": "1e3"}, 400),
    ("served/frame-pano.jpg", {"pitch": "400"}, 400),
    ("served/frame-pano.jpg", {"roll": "5; rm -rf /"}, 400),
    ("served/frame-pano.jpg", {"yaw": 5}, 400),  # a number, not its text
    ("served/../secret.jpg", {}, 403),
    ("served/out.jpg", {}, 403),
])
def test_stitch_refusals(viewer, tree, path, angles, status):
    before = sorted(os.listdir(tree / "served"))
    body = json.dumps({"path": path, **angles})
    got, content, _ = viewer.request("POST", "/api/restitch",
                                     {"X-Bisphere-Token": viewer.token}, body)
    assert got == status, content
    assert json.loads(content)["error"]
    assert sorted(os.listdir(tree / "served")) == before


@pytest.mark.parametrize("args,code,words", [
    (["view", "missing.jpg"], 1, "missing.jpg"),
    (["view", "notes.txt"], 1, "no photo or video"),
    (["view", "--port", "70000"], 2, "--port"),
    (["view", "--host", "203.0.113.7"], 1, "cannot listen on 203.0.113.7"),  # not this machine's
])
def test_command_errors(tmp_path, args, code, words):
    (tmp_path / "notes.txt").write_text("x")
    done = run_tool(tmp_path, *args, check=False)
    assert done.returncode == code
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("bisphere: ") and words in lines[0]


def test_stitch_view_serves_the_new_panorama_until_interrupted(tmp_path):
    make_frame_and_panorama(tmp_path)
    v = Viewer(tmp_path, ["stitch", "frame.jpg", "-o", "shown.jpg", "--view"])
    try:
        status, content, _ = v.request("GET", "/api/list", {"X-Bisphere-Token": v.token})
        assert status == 200
        assert [f["path"] for f in json.loads(content)["files"]] == ["shown.jpg"]
    finally:
        assert v.stop(signal.SIGINT) == 0
