# The records of a restarted run, whose times repeat or go back (1, 2, 3, 2, 3, 4),
# chosen by their number and by their times; run it in the folder of vort.dat.
import numpy as np
import fieldtools

ds = fieldtools.open_series("vort.dat")
times = ds.time.values

# Records 2 to 4, by position (record n is position n - 1).
second_to_fourth = ds.isel(time=slice(1, 4))

# Every record whose time lies from 2 to 3, in file order.
in_span = ds.isel(time=((ds.time >= 2) & (ds.time <= 3)).values)

# The run's own history: each record that no later restart goes back over, that
# is, whose time is below the time of every record after it (NaN times left out).
later = np.append(np.fmin.accumulate(times[::-1])[::-1][1:], np.inf)
history = ds.isel(time=np.flatnonzero(times < later))

print("times of the records:", times.tolist())
print("records 2 to 4:", second_to_fourth.time.values.tolist())
print("times from 2 to 3:", in_span.time.values.tolist())
print("the run's history:", history.time.values.tolist(),
      "increasing:", history.indexes["time"].is_monotonic_increasing)
