"""Photos turned into comic and poster pictures (type stubs of the quenbrill module).

Pictures are numpy arrays of dtype uint8, height x width x 3 (RGB) or x 4 (RGBA).
"""

import os
from typing import Any, TypedDict, Union

import numpy as np
import numpy.typing as npt

__version__: str

Picture = npt.NDArray[np.uint8]
PathLike = Union[str, os.PathLike[str]]

class Error(RuntimeError):
    """A failure reported by the library; the message names the file and the cause."""

class FormatInfo(TypedDict):
    id: str
    name: str
    extensions: list[str]
    read: bool
    write: bool

def load(path: PathLike, auto_orient: bool = True, strict: bool = False) -> Picture:
    """Reads an image file into an RGB (or RGBA) array.

    The format is found from the file's first bytes, else from its extension.
    auto_orient turns the picture upright as its EXIF orientation (JPEG,
    PNG's eXIf) or TIFF orientation tag says, as the command line does. A
    damaged file gives what could be read with a UserWarning; with strict it
    raises Error instead.
    """

def save(array: Picture, path: PathLike, **params: Any) -> None:
    """Writes the picture in the format of the path's extension.

    params are writer parameters by name (jpeg_quality=92, png_compression=9,
    tiff_compression="lzw", dpi_x=300, ...); an unknown name raises ValueError.
    metadata_from=PHOTO carries that file's EXIF (orientation 1, no
    thumbnail), ICC profile, XMP, IPTC and resolution along, as the command
    line does; parameters given by name win over it.
    """

def convert(
    array: Picture,
    look: Union[int, str] = 0,
    auto_enhance: bool = False,
    outline_window: int | None = None,
    opacity: int | None = None,
) -> Picture:
    """The comic conversion with one look, drawn over white (RGB)."""

def convert_all(
    array: Picture,
    auto_enhance: bool = False,
    outline_window: int | None = None,
    opacity: int | None = None,
) -> dict[str, Picture]:
    """Every look from one conversion, by look name in index order."""

def layers(
    array: Picture, auto_enhance: bool = False, outline_window: int | None = None
) -> list[Picture]:
    """The seven layers of the conversion, bottom first."""

def apply(array: Picture, *ops: str) -> Picture:
    """Image operations in order, written as for 'quenbrill apply' ("blur=3", "flip=h")."""

def compose(
    bottom: Picture, top: Picture, op: Union[int, str] = 0, opacity: int = 255
) -> Picture:
    """top drawn over bottom at (0, 0) with a blend operation and opacity, over white."""

def styles() -> list[str]:
    """The names of the looks; a look's index is its place."""

def blends() -> list[tuple[str, str]]:
    """The blend operations as (id, name); an operation's index is its place."""

def formats() -> list[FormatInfo]:
    """The built file formats."""
