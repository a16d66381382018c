"""What the viewer's tests share: the tool, a served folder of small test
pictures made with `bisphere synth` and `bisphere stitch`, and a running
`bisphere view` with its address."""
import http.client
import os
import signal
import subprocess
import urllib.parse

import pytest

TOOL = os.environ.get("BISPHERE_CLI", "")


@pytest.fixture(scope="session", autouse=True)
def lens_cache(tmp_path_factory):
    """The lens fits the tool keeps, in a folder of the run's own."""
    folder = tmp_path_factory.mktemp("cache")
    os.environ["XDG_CACHE_HOME"] = str(folder)
    return folder


def tool_env():
    """The tool's environment: no browser."""
    return dict(os.environ, BISPHERE_NO_BROWSER="1")


def run_tool(tmp, *args, check=True):
    done = subprocess.run([TOOL, *args], cwd=tmp, env=tool_env(), capture_output=True,
                          text=True, timeout=120)
    if check and done.returncode != 0:
        raise AssertionError(f"bisphere {' '.join(args)}: {done.stderr}")
    return done


def make_frame_and_panorama(folder, stem="frame"):
    """A 512x256 dual-fisheye frame and its panorama, STEM.jpg and STEM-pano.jpg."""
    folder.mkdir(parents=True, exist_ok=True)
    run_tool(folder, "synth", "-o", f"{stem}.jpg", "--size", "512x256")
    run_tool(folder, "stitch", f"{stem}.jpg")
    return folder / f"{stem}.jpg", folder / f"{stem}-pano.jpg"


class Viewer:
    """A running `bisphere view`: its process, address, port and token."""

    def __init__(self, tmp, args):
        self.process = subprocess.Popen([TOOL, *args], cwd=tmp, env=tool_env(),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.address = ""
        for line in self.process.stdout:
            if line.startswith("http://"):
                self.address = line.strip()
                break
        if not self.address:
            self.process.wait(timeout=60)
            raise AssertionError(f"no address printed: {self.process.stderr.read()}")
        address = urllib.parse.urlsplit(self.address)
        self.port = address.port
        self.token = urllib.parse.parse_qs(address.query)["token"][0]

    def request(self, method, path, headers=None, body=None, host=None):
        """The status, body and headers of one request, its path sent exactly
        as given; `host` is the Host header ("" for none, None for the
        right one)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            if host != "":
                connection.putheader("Host", host or f"127.0.0.1:{self.port}")
            for name, value in (headers or {}).items():
                connection.putheader(name, value)
            if body is not None:
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body.encode() if body is not None else None)
            response = connection.getresponse()
            return response.status, response.read(), dict(response.getheaders())
        finally:
            connection.close()

    def stop(self, sig=signal.SIGTERM):
        """Ends the viewer with `sig`; its exit code."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=30)
        finally:
            self.process.stdout.close()
            self.process.stderr.close()


@pytest.fixture(scope="module")
def tmp_module(tmp_path_factory):
    return tmp_path_factory.mktemp("view")
