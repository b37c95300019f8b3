#!/usr/bin/env bash
# with_python.sh "MODULE..." ARG...: runs the first Python 3 interpreter that imports
# every MODULE with the arguments ARG... (-m pytest FILE, for the tests). The python3
# first on PATH may be a build without Debian's packages, so Debian's own
# /usr/bin/python3 is tried first. When no interpreter has them all, says which
# package to install and exits 77, which CTest reports as a skipped test.
set -u
modules=$1
shift
imports=pass
for module in $modules; do imports+="; import $module"; done
candidates=(/usr/bin/python3 "$(command -v python3 2>/dev/null)")
for python in "${candidates[@]}"; do
  if [ -n "$python" ] && [ -x "$python" ] &&
      "$python" -c "$imports" 2>/dev/null; then
    exec "$python" "$@"
  fi
done
python=/usr/bin/python3
[ -x "$python" ] || python=${candidates[1]}
for module in $modules; do
  if [ -z "$python" ] || ! "$python" -c "import $module" 2>/dev/null; then
    case $module in
      pytest) echo "pytest not found: install python3-pytest" ;;
      numpy) echo "numpy not found: install python3-numpy" ;;
      PIL) echo "Pillow not found: install python3-pil" ;;
      vtkmodules*) echo "VTK for Python not found: install python3-paraview (its VTK)" ;;
      paraview*) echo "ParaView for Python not found: install python3-paraview" ;;
      xarray) echo "xarray not found: install python3-xarray" ;;
      netCDF4) echo "netCDF4 not found: install python3-netcdf4" ;;
      dask) echo "dask not found: install python3-dask" ;;
      distributed) echo "dask.distributed not found: install python3-distributed" ;;
      matplotlib*) echo "matplotlib not found: install python3-matplotlib" ;;
      *) echo "Python module $module not found" ;;
    esac
  fi
done
exit 77
