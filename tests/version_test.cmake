# Checks that every place that states the project's version states the one in the
# file VERSION, the only place it is set:
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DVERSION=... "-DPROGRAMS=meanslicer;..."
#         -DBIN_DIR=... -DPYTHON=... -P version_test.cmake
# VERSION is the version this build was configured with (CMake's project()), which
# must still be that of the file. Each program's --version, each manual page built,
# CPack's package version, pyproject.toml (which must read the file, not state its
# own), the Python package's __version__ (imported by PYTHON from share/), its
# command's --version and manual page,
# CITATION.cff with its date of release, the newest entry of CHANGELOG.md and the
# README are compared with it; every difference is listed.
set(faults "")
macro(differs what found)
  string(APPEND faults "\n  ${what}: ${found}")
endmacro()

file(READ "${SOURCE_DIR}/VERSION" file_version)
if(NOT file_version MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)\n$")
  message(FATAL_ERROR "VERSION must hold one line, MAJOR.MINOR.PATCH: \"${file_version}\"")
endif()
set(want "${CMAKE_MATCH_1}")
if(NOT VERSION STREQUAL want)
  differs("the build's project version (configure again)" "${VERSION}")
endif()

foreach(program ${PROGRAMS})
  execute_process(COMMAND "${BIN_DIR}/${program}" --version
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${program} (fieldtools) ${want}\n")
    differs("${program} --version" "status ${rc}, \"${out}\" ${err}")
  endif()
  file(STRINGS "${BUILD_DIR}/man/${program}.1" title LIMIT_COUNT 1)
  if(NOT title MATCHES "^\\.TH [A-Z]+ 1 \"[0-9]+\" \"fieldtools ${want}\" ")
    differs("man/${program}.1" "${title}")
  endif()
endforeach()

include("${BUILD_DIR}/CPackConfig.cmake")
if(NOT CPACK_PACKAGE_VERSION STREQUAL want)
  differs("the package (CPackConfig.cmake)" "${CPACK_PACKAGE_VERSION}")
endif()

# pip takes the version from the file; pyproject_test.py checks the wheel's.
file(READ "${SOURCE_DIR}/pyproject.toml" pyproject)
if(NOT pyproject MATCHES "\ndynamic = \\[\"version\"\\]\n"
   OR NOT pyproject MATCHES "\n\\[tool\\.setuptools\\.dynamic\\]\n(#[^\n]*\n)*version = {file = \"VERSION\"}\n"
   OR pyproject MATCHES "\nversion = \"")
  differs("pyproject.toml" "the version must be dynamic, read from the file VERSION")
endif()

if(NOT PYTHON)
  message(FATAL_ERROR "no PYTHON given: CMake found no Python with numpy")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PYTHONPATH=${SOURCE_DIR}/share"
    "${PYTHON}" -c "import fieldtools; print(fieldtools.__version__)"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT out STREQUAL want)
  differs("fieldtools.__version__" "status ${rc}, \"${out}\" ${err}")
endif()
# The command line of the package, and its manual page.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PYTHONPATH=${SOURCE_DIR}/share"
    "${PYTHON}" -m fieldtools --version
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "fieldtools ${want}\n")
  differs("python3 -m fieldtools --version" "status ${rc}, \"${out}\" ${err}")
endif()
file(STRINGS "${BUILD_DIR}/man/fieldtools.1" title LIMIT_COUNT 1)
if(NOT title MATCHES "^\\.TH FIELDTOOLS 1 \"[0-9]+\" \"fieldtools ${want}\" ")
  differs("man/fieldtools.1" "${title}")
endif()

# The newest release's entry, below the entry of changes not yet released if any.
file(STRINGS "${SOURCE_DIR}/CHANGELOG.md" entries REGEX "^## \\[" LIMIT_COUNT 2)
list(GET entries 0 newest)
if(newest STREQUAL "## [Unreleased]" AND entries MATCHES ";")
  list(GET entries 1 newest)
endif()
if(NOT newest MATCHES "^## \\[${want}\\] - ([0-9]+-[0-9]+-[0-9]+)$")
  differs("CHANGELOG.md's newest entry" "${newest}")
endif()
set(released "${CMAKE_MATCH_1}")

file(STRINGS "${SOURCE_DIR}/CITATION.cff" cff_version REGEX "^version:")
file(STRINGS "${SOURCE_DIR}/CITATION.cff" cff_date REGEX "^date-released:")
if(NOT cff_version STREQUAL "version: \"${want}\"")
  differs("CITATION.cff" "${cff_version}")
endif()
if(released STREQUAL "" OR NOT cff_date STREQUAL "date-released: \"${released}\"")
  differs("CITATION.cff's date (CHANGELOG.md: ${released})" "${cff_date}")
endif()

# The README names the version in its example of --version and in the names of the
# package and the tarball.
file(READ "${SOURCE_DIR}/README.md" readme)
string(REGEX MATCHALL "\\(fieldtools\\)[ \n][0-9][0-9.]*|fieldtools_[0-9][0-9.]*_|fieldtools-[0-9][0-9.]*\\.tar"
  named "${readme}")
list(LENGTH named count)
list(FILTER named EXCLUDE REGEX "[ \n_-]${want}(_|\\.tar)?$")
if(count LESS 3 OR named)
  differs("README.md (${count} places)" "${named}")
endif()

if(faults)
  message(FATAL_ERROR "not version ${want} of VERSION:${faults}")
endif()
message(STATUS "version ${want} everywhere")
