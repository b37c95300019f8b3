"""The plain way to draw vort.dat, the floor that bench/frames.sh measures the
loader against: matplotlib alone, in one process, at the loader's resolution.

    serial_frames.py VORT_DAT OUT [FRAMES]

OUT ending in .mp4: a movie of the first FRAMES records (all by default), on
the colour range of their span found first, one figure whose image and title
change from frame to frame, each frame handed to ffmpeg by matplotlib's
FFMpegWriter with the loader's encoding (libx264 veryfast, crf 18, yuv420p).
OUT ending in .png: the picture of record FRAMES (1 by default).
The field fills 1024 x 1024 pixels of the figure, one pixel a cell.
"""

import sys

import numpy as np
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

RECORD = np.dtype([("time", "<f8"), ("values", "<f8", (1024, 1024))])
WIDTH, HEIGHT, LEFT, BOTTOM = 1300, 1160, 96, 76  # pixels, as the loader's picture


def main(path, out, count):
    series = np.memmap(path, dtype=RECORD, mode="r")
    picture = out.endswith(".png")
    records = [count - 1] if picture else range(min(count, len(series)))
    lo = min(np.nanmin(series[k]["values"]) for k in records)
    hi = max(np.nanmax(series[k]["values"]) for k in records)
    m = max(-lo, hi)
    figure = plt.figure(figsize=(WIDTH / 100, HEIGHT / 100), dpi=100)
    axes = figure.add_axes([LEFT / WIDTH, BOTTOM / HEIGHT, 1024 / WIDTH, 1024 / HEIGHT])
    image = axes.imshow(series[records[0]]["values"], origin="lower", cmap="RdBu_r",
                        vmin=-m, vmax=m, interpolation="nearest",
                        extent=(0.5, 1024.5, 0.5, 1024.5))
    axes.set_xlabel("i index")
    axes.set_ylabel("j index")
    bar = figure.add_axes([(LEFT + 1054) / WIDTH, BOTTOM / HEIGHT, 30 / WIDTH, 1024 / HEIGHT])
    figure.colorbar(image, cax=bar, label="vorticity")

    def show(k):
        image.set_data(series[k]["values"])
        axes.set_title(f"snapshot {k + 1}, time = {series[k]['time']}")

    if picture:
        show(records[0])
        figure.savefig(out)
        return
    from matplotlib.animation import FFMpegWriter

    writer = FFMpegWriter(fps=5, codec="libx264",
                          extra_args=["-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p"])
    with writer.saving(figure, out, dpi=100):
        for k in records:
            show(k)
            writer.grab_frame()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else
         (1 if sys.argv[2].endswith(".png") else 1 << 62))
