# Run by CTest as it reads the tests (the TEST_INCLUDE_FILES of the build): writes
# FIELDTOOLS_CPUS_FILE, the resource file of the test presets, with one resource
# "cpus" for each CPU this run may use (its affinity, as taskset sets it), so that the
# tests running at once never ask for more CPUs than the run has. Each test asks for
# its CPUs in RESOURCE_GROUPS; FIELDTOOLS_CPUS_MOST is the most that one asks for,
# which a run of fewer CPUs still gives it by sharing them.
set(cpus "")
if(EXISTS /proc/self/status)
  file(STRINGS /proc/self/status allowed REGEX "^Cpus_allowed_list:")
  string(REGEX REPLACE "^Cpus_allowed_list:[ \t]*" "" allowed "${allowed}")
  string(REPLACE "," ";" allowed "${allowed}")
  foreach(range IN LISTS allowed)
    if(range MATCHES "^([0-9]+)-([0-9]+)$")
      foreach(cpu RANGE ${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
        list(APPEND cpus ${cpu})
      endforeach()
    elseif(range MATCHES "^[0-9]+$")
      list(APPEND cpus ${range})
    endif()
  endforeach()
endif()
if(cpus STREQUAL "")
  # No affinity to read: as many as the machine has, by number.
  cmake_host_system_information(RESULT count QUERY NUMBER_OF_LOGICAL_CORES)
  math(EXPR last "${count} - 1")
  foreach(cpu RANGE 0 ${last})
    list(APPEND cpus ${cpu})
  endforeach()
endif()
list(LENGTH cpus count)
set(slots 1)
if(count LESS FIELDTOOLS_CPUS_MOST)
  math(EXPR slots "(${FIELDTOOLS_CPUS_MOST} + ${count} - 1) / ${count}")
endif()
set(entries "")
foreach(cpu IN LISTS cpus)
  list(APPEND entries "{\"id\": \"${cpu}\", \"slots\": ${slots}}")
endforeach()
list(JOIN entries ", " entries)
# Written aside and renamed, so that a run starting at the same moment never reads
# half a file.
string(RANDOM LENGTH 8 tag)
file(WRITE "${FIELDTOOLS_CPUS_FILE}.${tag}"
  "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"cpus\": [${entries}]}]}\n")
file(RENAME "${FIELDTOOLS_CPUS_FILE}.${tag}" "${FIELDTOOLS_CPUS_FILE}")
