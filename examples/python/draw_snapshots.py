# A small series written with numpy, opened with the xarray engine and drawn: two
# vortices that drift apart over three records, their vorticity against i and j,
# and the greatest value of each record against time. Runs anywhere, in a
# temporary folder of its own.
import os
import tempfile

import matplotlib.pyplot as plt
import numpy as np
import xarray as xr

from fieldtools.backend import FieldtoolsBackendEntrypoint

i = np.arange(1, 1025)
x, y = np.meshgrid(i, i)  # x[j-1, i-1] = i, y[j-1, i-1] = j
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "vort.dat")
    with open(path, "wb") as f:
        for n, time in enumerate([0.5, 1.0, 1.5]):
            offset = 120 * n
            field = (1 - 0.25 * n) * (np.exp(-((x - 400 + offset) ** 2 + (y - 512) ** 2) / 2e3)
                     - 0.6 * np.exp(-((x - 624 - offset) ** 2 + (y - 512) ** 2) / 4e3))
            # A record: its time, then the field, i fastest, little-endian doubles.
            f.write(np.array([time], "<f8").tobytes() + field.astype("<f8").tobytes())

    # engine="fieldtools" where the package is installed; the class works on any path.
    with xr.open_dataset(path, engine=FieldtoolsBackendEntrypoint) as ds:
        last = ds.vorticity.isel(time=-1).load()
        peaks = ds.vorticity.max(dim=("j", "i")).load()

fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
last.plot(ax=left, cmap="RdBu_r", center=0)
left.set_title(f"record 3, time = {float(last.time)}")
peaks.plot(ax=right, marker="o")
right.set_title("the greatest value of each record, which weakens")
fig.tight_layout()
