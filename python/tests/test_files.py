"""load and save: formats, channel order, alpha, writer parameters, orientation, errors."""

import numpy as np
import pytest
from PIL import Image

import quenbrill


@pytest.mark.parametrize(
    "ext, tolerance",
    [("tif", 0), ("pcx", 0), ("bmp", 0), ("png", 0), ("tga", 0), ("jpg", None), ("gif", None)],
)
def test_every_writer_round_trips(tmp_path, photo, ext, tolerance):
    path = tmp_path / f"p.{ext}"
    quenbrill.save(photo, path)
    back = quenbrill.load(path)
    assert back.shape == photo.shape and back.dtype == np.uint8
    if tolerance == 0:
        assert np.array_equal(back, photo)
    else:  # lossy (JPEG) or reduced to 256 colours (GIF): close on average
        assert np.abs(back.astype(int) - photo).mean() < 12


def test_channels_are_red_green_blue_as_other_readers_see_them(tmp_path):
    rgb = np.zeros((2, 3, 3), np.uint8)
    rgb[0, 0] = [255, 0, 0]
    rgb[0, 1] = [0, 255, 0]
    rgb[1, 2] = [10, 20, 200]
    Image.fromarray(rgb).save(tmp_path / "pil.png")
    assert np.array_equal(quenbrill.load(tmp_path / "pil.png"), rgb)
    quenbrill.save(rgb, tmp_path / "ours.bmp")
    assert np.array_equal(np.asarray(Image.open(tmp_path / "ours.bmp").convert("RGB")), rgb)


def test_alpha_comes_in_and_goes_out_as_a_fourth_channel(tmp_path, photo):
    alpha = np.arange(photo.shape[0] * photo.shape[1], dtype=np.uint32).reshape(photo.shape[:2])
    rgba = np.dstack([photo, (alpha % 256).astype(np.uint8)])
    Image.fromarray(rgba).save(tmp_path / "pil.png")
    assert np.array_equal(quenbrill.load(tmp_path / "pil.png"), rgba)
    quenbrill.save(rgba, tmp_path / "ours.png")
    with Image.open(tmp_path / "ours.png") as im:
        assert im.mode == "RGBA" and np.array_equal(np.asarray(im), rgba)


def test_grey_and_paletted_files_are_widened_to_rgb(tmp_path, photo):
    grey = photo[:, :, 1]
    Image.fromarray(grey).save(tmp_path / "grey.png")
    assert np.array_equal(quenbrill.load(tmp_path / "grey.png"), np.dstack([grey] * 3))
    pal = Image.fromarray(photo).quantize(16)
    pal.save(tmp_path / "pal.gif")
    assert np.array_equal(quenbrill.load(tmp_path / "pal.gif"), np.asarray(pal.convert("RGB")))


def test_a_strided_view_is_read_by_its_values(tmp_path, photo):
    view = photo[::2, ::-1]
    quenbrill.save(view, tmp_path / "v.png")
    assert np.array_equal(quenbrill.load(tmp_path / "v.png"), view)


def test_writer_parameters_reach_the_writer(tmp_path, photo):
    quenbrill.save(photo, tmp_path / "low.jpg", jpeg_quality=10)
    quenbrill.save(photo, tmp_path / "high.jpg", jpeg_quality=98)
    assert (tmp_path / "low.jpg").stat().st_size < (tmp_path / "high.jpg").stat().st_size / 2
    quenbrill.save(photo, tmp_path / "lzw.tif", tiff_compression="lzw")
    quenbrill.save(photo, tmp_path / "zip.tif", tiff_compression=9)  # the same table by index
    with Image.open(tmp_path / "lzw.tif") as a, Image.open(tmp_path / "zip.tif") as b:
        assert (a.info["compression"], b.info["compression"]) == ("tiff_lzw", "tiff_adobe_deflate")
    quenbrill.save(photo, tmp_path / "dpi.png", dpi_x=150, dpi_y=75)
    with Image.open(tmp_path / "dpi.png") as im:
        assert [round(v) for v in im.info["dpi"]] == [150, 75]


@pytest.mark.parametrize(
    "params, error, words",
    [
        ({"quality": 90}, ValueError, ["unknown parameter 'quality'", "jpeg_quality", "png_filter"]),
        ({"jpeg_quality": 0}, ValueError, ["jpeg_quality must be 1..100, not 0"]),
        ({"jpeg_quality": "high"}, TypeError, ["jpeg_quality"]),
        ({"png_interlaced": 1}, TypeError, ["True or False"]),
        ({"tiff_compression": "rar"}, ValueError, ["no value 'rar'", "lzw"]),
    ],
)
def test_bad_writer_parameters_are_refused_before_writing(tmp_path, photo, params, error, words):
    with pytest.raises(error) as e:
        quenbrill.save(photo, tmp_path / "x.jpg", **params)
    for w in words:
        assert w in str(e.value)
    assert not list(tmp_path.iterdir())


def test_tiff_orientation_is_applied_unless_asked_not_to(tmp_path, photo):
    Image.fromarray(photo).save(tmp_path / "upside.tif", tiffinfo={274: 3})  # turned 180
    Image.fromarray(photo).save(tmp_path / "side.tif", tiffinfo={274: 6})  # turned 90
    assert np.array_equal(quenbrill.load(tmp_path / "upside.tif", auto_orient=False), photo)
    assert np.array_equal(quenbrill.load(tmp_path / "upside.tif"), photo[::-1, ::-1])
    assert quenbrill.load(tmp_path / "side.tif").shape == (photo.shape[1], photo.shape[0], 3)


def test_read_failures_carry_the_command_lines_message(tmp_path, cli):
    bad = tmp_path / "broken.png"
    bad.write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)
    with pytest.raises(quenbrill.Error) as e:
        quenbrill.load(bad)
    shown = cli("apply", bad, tmp_path / "out.png", check=False)
    assert shown.returncode == 1
    assert shown.stderr.strip() == "quenbrill: " + str(e.value)
    with pytest.raises(OSError, match="missing.png"):
        quenbrill.load(tmp_path / "missing.png")


def test_write_failures_raise_and_leave_nothing(tmp_path, photo):
    with pytest.raises((OSError, quenbrill.Error), match="no-such-folder"):
        quenbrill.save(photo, tmp_path / "no-such-folder" / "x.png")
    with pytest.raises(quenbrill.Error):
        quenbrill.save(photo, tmp_path / "x.unknown")
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize(
    "array, error",
    [
        (np.zeros((4, 4, 3), np.float32), TypeError),
        (np.zeros((4, 4), np.uint8), ValueError),
        (np.zeros((4, 4, 2), np.uint8), ValueError),
        (np.zeros((0, 4, 3), np.uint8), ValueError),
        ([[1, 2, 3]], TypeError),
    ],
)
def test_arrays_that_are_no_picture_are_refused(tmp_path, array, error):
    with pytest.raises(error):
        quenbrill.save(array, tmp_path / "x.png")
    with pytest.raises(error):
        quenbrill.apply(array, "blur=1")


def test_the_content_names_the_format_whatever_the_extension(tmp_path, photo):
    Image.fromarray(photo).save(tmp_path / "really-a-png.jpg", format="PNG")
    assert np.array_equal(quenbrill.load(tmp_path / "really-a-png.jpg"), photo)


def test_a_damaged_file_warns_and_strict_refuses_it(tmp_path, photo):
    quenbrill.save(photo, tmp_path / "whole.jpg", jpeg_quality=90)
    data = (tmp_path / "whole.jpg").read_bytes()
    (tmp_path / "cut.jpg").write_bytes(data[: len(data) * 6 // 10])
    with pytest.warns(UserWarning, match=r"cut\.jpg: truncated: \d+ of %d rows" % photo.shape[0]):
        partial = quenbrill.load(tmp_path / "cut.jpg")
    assert partial.shape == photo.shape
    with pytest.raises(quenbrill.Error, match="truncated"):
        quenbrill.load(tmp_path / "cut.jpg", strict=True)


def test_sixteen_bit_samples_come_rounded_to_eight(tmp_path):
    # A 16-bit grey PNG whose low bytes matter for the rounding.
    values = np.array([[0, 128, 129, 385, 65407, 65535]], np.uint16)
    Image.fromarray(values).save(tmp_path / "deep.png")
    got = quenbrill.load(tmp_path / "deep.png")
    want = ((values.astype(np.uint32) + 128) // 257).astype(np.uint8)
    assert np.array_equal(got[..., 0], want) and np.array_equal(got[..., 1], want)


def test_save_carries_the_photos_metadata_when_asked(tmp_path, photo):
    exif = Image.Exif()
    exif[0x010F] = "Quenbrill Test Camera"  # Make
    exif[0x0112] = 6  # a quarter turn
    Image.fromarray(photo).save(tmp_path / "camera.jpg", exif=exif, dpi=(240, 480), quality=95)
    upright = quenbrill.load(tmp_path / "camera.jpg")
    for name in ("kept.jpg", "kept.png"):
        quenbrill.save(upright, tmp_path / name, metadata_from=tmp_path / "camera.jpg")
        with Image.open(tmp_path / name) as im:
            assert im.getexif().get(0x010F) == "Quenbrill Test Camera"
            assert im.getexif().get(0x0112) == 1  # the array is upright already
            assert tuple(round(d) for d in im.info["dpi"]) == (240, 480)
    # A parameter given by name wins; without metadata_from nothing is carried.
    quenbrill.save(upright, tmp_path / "dpi.png", metadata_from=tmp_path / "camera.jpg", dpi_x=72)
    with Image.open(tmp_path / "dpi.png") as im:
        assert round(im.info["dpi"][0]) == 72
    quenbrill.save(upright, tmp_path / "bare.jpg")
    with Image.open(tmp_path / "bare.jpg") as im:
        assert 0x010F not in im.getexif()
    with pytest.raises(OSError):
        quenbrill.save(upright, tmp_path / "x.jpg", metadata_from=tmp_path / "missing.jpg")
