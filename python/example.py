"""Turn a photo into comic looks with the quenbrill module: example.py PHOTO OUTDIR"""
import sys
from pathlib import Path

import quenbrill

photo = quenbrill.load(sys.argv[1])  # height x width x 3 uint8, RGB
out = Path(sys.argv[2])
comic = quenbrill.convert(photo, look="Cartoon Colours")
quenbrill.save(comic, out / "cartoon.jpg", jpeg_quality=92)
ink = quenbrill.apply(photo, "blur=1.5", "local-threshold=9,mean,4", "to24bit")
quenbrill.save(quenbrill.compose(comic, ink, op="min", opacity=160), out / "inked.png")
for index, (name, look) in enumerate(quenbrill.convert_all(photo).items()):
    quenbrill.save(look, out / f"{index:02d}.png")
