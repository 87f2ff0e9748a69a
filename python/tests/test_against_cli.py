"""The module's conversion, operations and blends give the command line's bytes."""

import re
import sys
import threading

import numpy as np
import pytest

import quenbrill


def same_png(a, b):
    return a.read_bytes() == b.read_bytes()


@pytest.mark.parametrize(
    "kwargs, cli_args",
    [
        ({}, []),
        ({"look": "cartoon colours"}, ["--style", "Cartoon Colours"]),
        ({"look": 12, "opacity": 40}, ["--style", "12", "--opacity", "40"]),
        ({"look": 5, "auto_enhance": True, "outline_window": 3},
         ["--style", "5", "--auto-enhance", "--outline-window", "3"]),
    ],
)
def test_convert_writes_the_command_lines_file(tmp_path, photo_file, cli, kwargs, cli_args):
    ours = tmp_path / "ours.png"
    quenbrill.save(quenbrill.convert(quenbrill.load(photo_file), **kwargs), ours)
    cli("convert", photo_file, "-o", tmp_path / "cli.png", "-q", *cli_args)
    assert same_png(ours, tmp_path / "cli.png")


def test_convert_all_gives_every_look_of_all_styles(tmp_path, photo, photo_file, cli):
    looks = quenbrill.convert_all(photo)
    assert list(looks) == quenbrill.styles()
    cli("convert", photo_file, "-o", tmp_path / "cli", "--all-styles", "-q")
    for index, (name, picture) in enumerate(looks.items()):
        slug = re.sub(r"[^a-z0-9]+", "-", name.lower())
        quenbrill.save(picture, tmp_path / "ours.png")
        assert same_png(tmp_path / "ours.png", tmp_path / "cli" / f"photo-{index:02d}-{slug}.png"), name
    # one conversion drawn thirteen ways equals thirteen conversions
    assert np.array_equal(looks[quenbrill.styles()[7]], quenbrill.convert(photo, look=7))


def test_layers_are_the_exported_layers(tmp_path, photo, photo_file, cli):
    layers = quenbrill.layers(photo, outline_window=2)
    cli("convert", photo_file, "-o", tmp_path / "x.png", "-q", "--outline-window", "2",
        "--export-layers", tmp_path / "layers")
    assert len(layers) == 7
    assert np.array_equal(layers[0], photo)
    for i, layer in enumerate(layers):
        assert np.array_equal(layer, quenbrill.load(tmp_path / "layers" / f"layer{i}.png")), i
    assert set(np.unique(layers[1])) <= {0, 255}  # the hard black-and-white copy


# (operations, whether the command line's file keeps 24-bit pixels and so
# equals ours byte for byte; otherwise the decoded pixels are compared)
APPLY_CASES = [
    ([], True),
    (["blur=2.5"], True),
    (["bcs=10,-20,30", "contrast=35"], True),
    (["auto-enhance=0.35,80", "quantize=4"], True),
    (["rotate=30", "flip=h"], True),
    (["rotate=-90", "flip=v"], True),
    (["threshold=-1"], False),
    (["local-threshold=5,median,4", "remove-noise=3"], False),
    (["local-threshold=4,meanminmax,-2", "to24bit"], True),
    (["resize=50%x40%,bicubic", "scale=130"], True),
]


@pytest.mark.parametrize("ops, same_file", APPLY_CASES)
def test_apply_equals_the_command_line(tmp_path, photo_file, cli, ops, same_file):
    ours = tmp_path / "ours.png"
    quenbrill.save(quenbrill.apply(quenbrill.load(photo_file), *ops), ours)
    cli("apply", photo_file, tmp_path / "cli.png", "-q", *ops)
    assert np.array_equal(quenbrill.load(ours), quenbrill.load(tmp_path / "cli.png"))
    if same_file:
        assert same_png(ours, tmp_path / "cli.png")


@pytest.mark.parametrize(
    "op",
    ["nothing", "blur", "blur=x", "blur=101", "blur=1,2", "to24bit=1", "threshold=257",
     "local-threshold=3,mode,0", "flip=x", "auto-enhance=0,10", "quantize=1"],
)
def test_bad_operations_raise_the_command_lines_message(tmp_path, photo, photo_file, cli, op):
    with pytest.raises(ValueError) as e:
        quenbrill.apply(photo, "blur=1", op)
    shown = cli("apply", photo_file, tmp_path / "o.png", "blur=1", op, check=False)
    assert shown.returncode == 2
    assert shown.stderr.splitlines()[0] == "quenbrill: apply: " + str(e.value)


def test_apply_takes_only_strings(photo):
    with pytest.raises(TypeError):
        quenbrill.apply(photo, 3)


@pytest.mark.parametrize(
    "op, cli_op, opacity, top_shape",
    [
        (0, "0", 255, None),
        ("min", "min", 255, None),
        ("SoftLight", "softlight", 128, None),
        (17, "17", 200, (30, 150)),  # larger on one side, smaller on the other
    ],
)
def test_compose_equals_the_command_line(tmp_path, photo, photo_file, cli, op, cli_op, opacity,
                                         top_shape):
    top = quenbrill.apply(photo, "flip=h", "blur=3")
    if top_shape:
        top = np.ascontiguousarray(np.resize(top, (*top_shape, 3)))
    quenbrill.save(top, tmp_path / "top.png")
    result = quenbrill.compose(quenbrill.load(photo_file), top, op=op, opacity=opacity)
    assert result.shape == photo.shape
    quenbrill.save(result, tmp_path / "ours.png")
    cli("compose", photo_file, tmp_path / "top.png", tmp_path / "cli.png", "-q", "--op", cli_op,
        "--opacity", opacity)
    assert same_png(tmp_path / "ours.png", tmp_path / "cli.png")


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda p: quenbrill.convert(p, look=13), ValueError, "no style '13' (give 0..12"),
        (lambda p: quenbrill.convert(p, look="sepia"), ValueError, "no style 'sepia'"),
        (lambda p: quenbrill.convert(p, look=1.0), TypeError, "look"),
        (lambda p: quenbrill.convert(p, outline_window=101), ValueError, "outline_window"),
        (lambda p: quenbrill.convert_all(p, opacity=-1), ValueError, "opacity must be 0..255"),
        (lambda p: quenbrill.compose(p, p, op="nope"), ValueError, "no blend operation 'nope'"),
        (lambda p: quenbrill.compose(p, p, op=43), ValueError, "give 0..42"),
        (lambda p: quenbrill.compose(p, p, opacity=256), ValueError, "opacity must be 0..255"),
    ],
)
def test_bad_looks_blends_and_ranges_are_refused(photo, call, error, words):
    with pytest.raises(error, match=re.escape(words)):
        call(photo)


def test_listings_are_the_command_lines(cli):
    styles = [line.split("\t") for line in cli("styles").stdout.splitlines()]
    assert quenbrill.styles() == [name for _, name in styles]
    blends = [line.split("\t") for line in cli("blends").stdout.splitlines()]
    assert quenbrill.blends() == [(i, text) for _, i, text in blends]
    formats = [line.split("\t") for line in cli("formats").stdout.splitlines()]
    assert [(f["name"], ";".join(f["extensions"]).upper(), f["read"], f["write"])
            for f in quenbrill.formats()] == [
        (name, ext, r == "read", w == "write") for _, name, ext, r, w in formats]


def test_threads_convert_at_once_and_get_the_same_pictures(photo):
    expected = quenbrill.convert_all(photo)
    results = [None] * 3
    workers = [threading.Thread(target=lambda i=i: results.__setitem__(i, quenbrill.convert_all(photo)))
               for i in range(3)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for r in results:
        assert all(np.array_equal(r[name], expected[name]) for name in expected)


def test_other_threads_run_while_the_library_works():
    from conftest import make_photo

    big = make_photo(1000, 1500, seed=3)
    ready, done = threading.Event(), []

    def work():
        ready.set()
        quenbrill.convert(big)
        done.append(True)

    # With so long a switch interval the interpreter lock changes hands only
    # when a thread lets it go: this thread gets to run before the worker is
    # done only if convert lets go of the lock while it works.
    old = sys.getswitchinterval()
    sys.setswitchinterval(100)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        ready.wait()
        ran_meanwhile = not done
        worker.join()
    finally:
        sys.setswitchinterval(old)
    assert done and ran_meanwhile


@pytest.mark.parametrize("orientation", [1, 3, 6, 8])
def test_load_turns_photos_upright_as_the_command_line_does(tmp_path, photo, cli, orientation):
    from PIL import Image

    exif = Image.Exif()
    exif[0x0112] = orientation
    path = tmp_path / "phone.jpg"
    Image.fromarray(photo[:40, :60]).save(path, quality=95, exif=exif.tobytes())
    cli("apply", path, tmp_path / "cli.png", "-q")
    upright = quenbrill.load(path)
    assert np.array_equal(upright, quenbrill.load(tmp_path / "cli.png"))
    assert upright.shape[:2] == ((60, 40) if orientation in (6, 8) else (40, 60))
    stored = quenbrill.load(path, auto_orient=False)
    assert stored.shape[:2] == (40, 60)
