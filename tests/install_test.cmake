# Installs the build in BUILD_DIR into a fresh PREFIX, checks that every installed
# file is there, and runs the installed programs: --version of each, and a run of
# meanslicer on the empty average 0.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DVERSION=... -DBINDIR=bin -DMANDIR=share/man
#         -DDATADIR=share -P install_test.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

foreach(f
    ${BINDIR}/meanslicer ${BINDIR}/fieldslicer
    ${BINDIR}/snappicker ${BINDIR}/snapseries
    ${MANDIR}/man1/meanslicer.1 ${MANDIR}/man1/fieldslicer.1
    ${MANDIR}/man1/snappicker.1 ${MANDIR}/man1/snapseries.1
    ${DATADIR}/fieldtools/plane.gp ${DATADIR}/fieldtools/profile.gp
    ${DATADIR}/fieldtools/fieldtools.gp ${DATADIR}/fieldtools/fieldtools.py
    ${DATADIR}/fieldtools/avg.nhdr)
  if(NOT EXISTS "${PREFIX}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

foreach(program meanslicer fieldslicer snappicker snapseries)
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
