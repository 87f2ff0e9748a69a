"""The README's example runs and writes what it says."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np

import quenbrill

EXAMPLE = Path(__file__).resolve().parent.parent / "example.py"


def test_example_writes_its_pictures(tmp_path, photo, photo_file):
    subprocess.run([sys.executable, EXAMPLE, photo_file, tmp_path], check=True, env=os.environ)
    cartoon = quenbrill.load(tmp_path / "cartoon.jpg")
    assert cartoon.shape == photo.shape
    expected = quenbrill.convert(photo, look=3)
    assert np.abs(cartoon.astype(int) - expected).mean() < 8
    assert quenbrill.load(tmp_path / "inked.png").shape == photo.shape
    for i in range(13):
        assert np.array_equal(quenbrill.load(tmp_path / f"{i:02d}.png"), quenbrill.convert(photo, look=i))


def test_the_readme_shows_the_example():
    readme = (EXAMPLE.parent.parent / "README.md").read_text()
    start = readme.index("```python\n", readme.index("### From Python")) + len("```python\n")
    assert readme[start : readme.index("```\n", start)] == EXAMPLE.read_text()
