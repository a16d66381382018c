"""`bisphere view` in headless Chromium, one browser session for all: the
sphere is drawn, the seam toggle marks the meridians where the lenses meet,
a turn shows what the stitch with it makes and the page's button writes the
same bytes as the command it prints, the source shows beside, and no request
leaves this machine. Skipped where Chromium, its driver, Selenium, Pillow or
NumPy is missing."""
import io
import json
import shlex
import shutil
import signal
import subprocess
import time
import urllib.parse

import pytest

from conftest import TOOL, Viewer, make_frame_and_panorama, run_tool

MISSING = [name for name, there in [
    ("chromium", shutil.which("chromium") or shutil.which("chromium-browser")),
    ("chromium-driver", shutil.which("chromedriver")),
    ("ffmpeg", shutil.which("ffmpeg")),
] if not there]
for module, package in [("selenium", "python3-selenium"), ("PIL", "python3-pil"),
                        ("numpy", "python3-numpy")]:
    try:
        __import__(module)
    except ImportError:
        MISSING.append(package)
if MISSING:
    pytest.skip("SKIP: the browser test needs " + ", ".join(MISSING) + " (Debian packages)",
                allow_module_level=True)

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

TURN = {"yaw": "40", "pitch": "15", "roll": "10"}


def make_clip(folder):
    """A one-second 360 video with sound, stitched from a clip of the test
    frame: clip-pano.mp4."""
    frame, _ = make_frame_and_panorama(folder)
    subprocess.run(["ffmpeg", "-v", "error", "-loop", "1", "-i", str(frame), "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=1", "-t", "1", "-r", "10", "-pix_fmt", "yuv420p",
                    "-c:v", "libx264", "-c:a", "aac", "-shortest", str(folder / "clip.mp4")],
                   check=True, timeout=60)
    run_tool(folder, "stitch", "clip.mp4")


@pytest.fixture(scope="module")
def page(tmp_module):
    make_frame_and_panorama(tmp_module / "served")
    make_clip(tmp_module / "videos")
    viewer = Viewer(tmp_module, ["view", "--no-browser", "served", "videos"])
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or shutil.which("chromium-browser")
    for argument in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--use-angle=swiftshader",
                     "--enable-unsafe-swiftshader", "--window-size=1000,700",
                     "--no-first-run", "--disable-background-networking",
                     # Any other host's name fails to resolve: a request for
                     # one would show in the log, and fetch nothing.
                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]:
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.set_script_timeout(30)
    driver.messages = []  # the performance log's DevTools events
    driver.viewer = viewer
    driver.folder = tmp_module
    try:
        driver.get(viewer.address)
        wait_for(driver, "return document.body.dataset.loaded", "served/frame-pano.jpg")
        yield driver
    finally:
        driver.quit()
        assert viewer.stop(signal.SIGTERM) == 0


def wait_for(driver, script, wanted, seconds=20):
    deadline = time.monotonic() + seconds
    while True:
        got = driver.execute_script(script)
        if got == wanted:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"{script}: {got!r}, not {wanted!r}")
        time.sleep(0.05)


def shot(driver):
    """The viewer's pixels once they stop changing (RGB, float)."""
    element = driver.find_element(By.ID, "viewer")
    last = None
    for _ in range(60):
        pixels = np.asarray(Image.open(io.BytesIO(element.screenshot_as_png)).convert("RGB"),
                            dtype=np.float64)
        if last is not None and np.array_equal(pixels, last):
            return pixels
        last = pixels
        time.sleep(0.1)
    return last


def look(driver, yaw_degrees):
    driver.execute_script(
        "window.bisphereView.viewer.rotate({yaw: arguments[0] * Math.PI / 180, pitch: 0})",
        yaw_degrees)


def set_turn(driver, turn):
    driver.execute_script("""
        for (const [id, value] of Object.entries(arguments[0])) {
          const input = document.getElementById(id);
          input.value = value;
          input.dispatchEvent(new Event('input'));
        }""", turn)


def keep_logs(driver):
    driver.messages += [json.loads(e["message"])["message"] for e in driver.get_log("performance")]


def events(driver, method):
    return [m["params"] for m in driver.messages if m["method"] == method]


def test_the_sphere_is_drawn(page):
    pixels = shot(page)
    # A blank or one-colour canvas has no spread; the test scene has plenty.
    assert pixels.std() > 20
    assert len(np.unique(pixels.reshape(-1, 3), axis=0)) > 200
    keep_logs(page)


@pytest.mark.parametrize("yaw", [-90, 90])
def test_seams_are_marked_where_the_lenses_meet(page, yaw):
    look(page, yaw)
    plain = shot(page)
    page.find_element(By.ID, "seams").click()
    marked = shot(page)
    page.find_element(By.ID, "seams").click()
    changed = np.abs(marked - plain).sum(axis=2) > 60
    height, width = changed.shape
    rows = np.nonzero(changed.any(axis=1))[0]
    columns = np.nonzero(changed.any(axis=0))[0]
    # A vertical line down the middle of the view, and nothing elsewhere.
    assert len(rows) > 0.8 * height
    assert columns.min() >= width / 2 - 8 and columns.max() <= width / 2 + 8
    keep_logs(page)


def test_a_turn_shows_what_its_stitch_makes_and_the_button_writes_those_bytes(page):
    look(page, 0)
    plain = shot(page)
    set_turn(page, TURN)
    preview = shot(page)
    words = shlex.split(page.execute_script("return document.getElementById('command').textContent"))
    folder = page.folder / "served"
    output = folder / "frame-turned1-pano.jpg"
    assert words == ["bisphere", "stitch", str(folder / "frame.jpg"), "-o", str(output),
                     "--yaw", "40", "--pitch", "15", "--roll", "10"]

    page.find_element(By.ID, "restitch").click()
    wait_for(page, "return document.body.dataset.restitched", str(output), seconds=60)
    # The printed command, run by hand into another file, makes the same bytes.
    by_hand = page.folder / "by-hand.jpg"
    run_tool(page.folder, *words[1:4], str(by_hand), *words[5:])
    assert output.read_bytes() == by_hand.read_bytes()

    # The new panorama, unturned, looks as the turned preview did.
    page.execute_script("window.bisphereView.open(arguments[0])", "served/" + output.name)
    wait_for(page, "return document.body.dataset.loaded", "served/" + output.name)
    look(page, 0)
    stitched = shot(page)
    assert np.abs(preview - stitched).mean() < 0.1 * np.abs(plain - stitched).mean()
    keep_logs(page)


def test_a_video_is_drawn_and_read_by_ranges(page):
    page.execute_script("window.bisphereView.open('videos/clip-pano.mp4')")
    wait_for(page, "return document.body.dataset.loaded", "videos/clip-pano.mp4")
    assert shot(page).std() > 20
    keep_logs(page)
    statuses = {e["response"]["status"] for e in events(page, "Network.responseReceived")
                if "/files/videos/clip-pano.mp4" in e["response"]["url"]}
    assert statuses == {206}


def test_the_source_shows_beside(page):
    page.execute_script("window.bisphereView.open('served/frame-pano.jpg')")
    wait_for(page, "return document.body.dataset.loaded", "served/frame-pano.jpg")
    page.find_element(By.ID, "show-source").click()
    wait_for(page, """const img = document.getElementById('source-photo');
        return !img.hidden && img.complete && img.naturalWidth""", 512)
    # Only the photo: the panel's video player stays out of sight.
    assert page.execute_script(
        "return getComputedStyle(document.getElementById('source-video')).display") == "none"
    keep_logs(page)


def test_no_request_leaves_this_machine(page):
    keep_logs(page)
    port = page.viewer.port
    asked = {e["request"]["url"] for e in events(page, "Network.requestWillBeSent")}
    assert any("/vendor/three/" in url for url in asked)
    for url in asked:
        if url.startswith("data:"):
            continue
        where = urllib.parse.urlsplit(url.removeprefix("blob:"))
        assert (where.scheme, where.hostname, where.port) == ("http", "127.0.0.1", port), url
    # Nor did the page fail anywhere (a script error, a refused load).
    severe = [e for e in page.get_log("browser") if e["level"] == "SEVERE"]
    assert not severe
