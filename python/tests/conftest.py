"""Fixtures of the module's tests: a small photo-like picture and the built command line."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import quenbrill


def make_photo(height=64, width=96, seed=7):
    """A deterministic photo-like RGB picture: gradients, a few shapes, grain."""
    y, x = np.mgrid[0:height, 0:width]
    r = 40 + 160 * x / width
    g = 60 + 120 * y / height
    b = 200 - 150 * (x + y) / (width + height)
    img = np.dstack([r, g, b])
    disc = (x - width * 0.35) ** 2 + (y - height * 0.5) ** 2 < (height * 0.3) ** 2
    img[disc] = [210, 180, 150]
    img[height // 5 : height // 3, width // 2 : width - 8] = [30, 40, 50]
    img += np.random.default_rng(seed).normal(0, 12, img.shape)
    return np.clip(img, 0, 255).round().astype(np.uint8)


@pytest.fixture(scope="session")
def photo():
    return make_photo()


@pytest.fixture(scope="session")
def photo_file(tmp_path_factory, photo):
    path = tmp_path_factory.mktemp("input") / "photo.png"
    quenbrill.save(photo, path)
    return path


@pytest.fixture(scope="session")
def cli():
    """Runs the built quenbrill; returns the finished process."""
    exe = os.environ.get("QUENBRILL_CLI")
    if not exe or not Path(exe).is_file():
        pytest.skip("QUENBRILL_CLI does not name the built quenbrill")

    def run(*args, check=True):
        done = subprocess.run([exe, *map(str, args)], capture_output=True, text=True)
        if check:
            assert done.returncode == 0, done.stderr
        return done

    return run
