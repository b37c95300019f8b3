# The series of many runs as one Dataset, a run along a new dimension "run", each
# snapshot read only when it is used (needs dask); run it in the folder that holds
# runs/NAME/vort.dat. The runs must have the same times, or their times are
# aligned with gaps of NaN.
import glob

import xarray as xr

paths = sorted(glob.glob("runs/*/vort.dat"))  # one vort.dat a run folder
ds = xr.open_mfdataset(paths, engine="fieldtools", combine="nested", concat_dim="run")
ds = ds.assign_coords(run=[p.split("/")[-2] for p in paths])
means = ds.vorticity.mean(dim=("j", "i")).compute()  # (run, time): each snapshot's mean
print(means.to_pandas())
