# Installs the build in BUILD_DIR into a fresh PREFIX, checks that every installed
# file is there, and runs the installed programs: --version of each, and a run of
# meanslicer on the empty average 0.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DVERSION=... "-DPROGRAMS=meanslicer;..."
#         "-DSHARE=plane.gp;..." -DSHARE_DIR=.../share -DBINDIR=bin -DMANDIR=share/man
#         -DDATADIR=share -DPYTHON=/usr/bin/python3
#         -DINSTALLED_TEST=.../tests/python/installed_test.py -P install_test.cmake
# PYTHON is the Python the build found, which must then import the installed
# loader with no path set, and find its metadata (INSTALLED_TEST checks them).
# PROGRAMS and SHARE are the build's lists of the programs and of the files of
# share/; SHARE_DIR is that folder in the sources, of which every file is installed.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

if(NOT PROGRAMS OR NOT SHARE)
  message(FATAL_ERROR "no PROGRAMS or no SHARE given")
endif()
file(GLOB_RECURSE shipped RELATIVE "${SHARE_DIR}" "${SHARE_DIR}/*")
list(FILTER shipped EXCLUDE REGEX "(^|/)__pycache__/")  # Python's own, of a run from share/
foreach(f ${shipped})
  list(FIND SHARE "${f}" listed)
  if(listed EQUAL -1)
    message(FATAL_ERROR "share/${f} is missing from fieldtools_share in CMakeLists.txt")
  endif()
endforeach()
foreach(f ${SHARE})
  if(NOT EXISTS "${PREFIX}/${DATADIR}/fieldtools/${f}")
    message(FATAL_ERROR "not installed: ${DATADIR}/fieldtools/${f}")
  endif()
endforeach()
foreach(f ${BINDIR}/fieldtools ${MANDIR}/man1/fieldtools.1)  # the Python package's command
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(program ${PROGRAMS})
  foreach(f ${BINDIR}/${program} ${MANDIR}/man1/${program}.1)
    if(NOT EXISTS "${PREFIX}/${f}")
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
  execute_process(COMMAND "${PREFIX}/${BINDIR}/${program}" --version
    RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${program} (fieldtools) ${VERSION}\n")
    message(FATAL_ERROR "${program} --version: status ${rc}, printed \"${out}\"")
  endif()
  # The manual page names the same version as the program.
  file(STRINGS "${PREFIX}/${MANDIR}/man1/${program}.1" title LIMIT_COUNT 1)
  if(NOT title MATCHES "\"fieldtools ${VERSION}\"")
    message(FATAL_ERROR "${program}.1 does not name version ${VERSION}: ${title}")
  endif()
endforeach()

# Average 0 reads no block, so an empty avgs.dat serves and the field is all zero.
set(run "${PREFIX}/run")
file(MAKE_DIRECTORY "${run}")
file(WRITE "${run}/avgs.dat" "")
file(WRITE "${run}/answers" "0\n")
execute_process(COMMAND "${PREFIX}/${BINDIR}/meanslicer"
  WORKING_DIRECTORY "${run}" INPUT_FILE "${run}/answers"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(SIZE "${run}/avg.raw" raw_size)
if(NOT rc EQUAL 0 OR NOT raw_size EQUAL 4194304 OR NOT out MATCHES "\n mean: 0\n$")
  message(FATAL_ERROR "installed meanslicer: status ${rc}, avg.raw ${raw_size} bytes, "
    "printed \"${out}\", error \"${err}\"")
endif()

# The loader imports with no path: the prefix is the user base of that Python, as
# ~/.local is, so it looks in the prefix's lib/pythonX.Y/site-packages.
if(NOT PYTHON)
  message(FATAL_ERROR "no PYTHON given: CMake found no Python, so the loader was not installed")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=PYTHONPATH "PYTHONUSERBASE=${PREFIX}"
    "${PYTHON}" "${INSTALLED_TEST}" "${VERSION}" "${run}" "${PREFIX}/${BINDIR}/fieldtools"
    "${PREFIX}/${DATADIR}/fieldtools"
  WORKING_DIRECTORY "${run}" RESULT_VARIABLE rc OUTPUT_VARIABLE module ERROR_VARIABLE err
  OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REAL_PATH "${PREFIX}" real_prefix)
if(NOT rc EQUAL 0 OR NOT module MATCHES "^${real_prefix}/.*/fieldtools/__init__.py$")
  message(FATAL_ERROR "import fieldtools after the install: status ${rc}, from \"${module}\", "
    "error \"${err}\"")
endif()
# The install tells which Python's site folder it chose, and the package runs as
# a command from there.
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "Python package fieldtools, for ${PYTHON}: ${PREFIX}/")
  message(FATAL_ERROR "cmake --install does not say where the package went: ${out}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=PYTHONPATH "PYTHONUSERBASE=${PREFIX}"
    "${PYTHON}" -m fieldtools movie --help
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^usage: python3 -m fieldtools movie")
  message(FATAL_ERROR "python3 -m fieldtools movie --help: status ${rc}, \"${out}\" \"${err}\"")
endif()
