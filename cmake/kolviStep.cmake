# The build steps of kolvi_number_sources(), run by the build tool:
#   cmake -DKOLVI_STEP=<settings> -DKOLVI_PROGRAM=<kolvi> -P kolviStep.cmake
#       numbering: runs kolvi over the numbered files, then writes the step's
#       stamp (KOLVI_NUMBERED)
#   cmake -DKOLVI_STEP=<settings> -DKOLVI_DO=stamps -P kolviStep.cmake
#       stamps: rewrites the stamp of each numbered file whose status changed
# The settings file, written at configure time by kolviNumberSources.cmake,
# sets KOLVI_ARGS (kolvi's arguments: the options, -o <trace point file>,
# -f and the numbered files), KOLVI_NUMBERED, and for the stamps KOLVI_FILES,
# KOLVI_STAMPS and KOLVI_KEYS (parallel lists) and KOLVI_STATUS.
include("${KOLVI_STEP}")

if(NOT KOLVI_DO STREQUAL "stamps")
  # kolvi's messages go where this process's go; its arguments may be many
  # thousands of paths, which stay off the build tool's command line.
  execute_process(COMMAND "${KOLVI_PROGRAM}" ${KOLVI_ARGS} RESULT_VARIABLE status)
  if(NOT status STREQUAL "0")
    # The step's stamp stays as it was: the next build runs kolvi again.
    if(status MATCHES "^[0-9]+$")
      set(status "exit status ${status}")
    endif()
    message(FATAL_ERROR "kolvi failed (${status}); its message is above")
  endif()
  file(TOUCH "${KOLVI_NUMBERED}")
  return()
endif()

# A file's status (modification time to the microsecond, and size) stands in
# for its text: kolvi replaces a file it rewrites by a new one. A stamp holds
# the status of its file as last seen, and is rewritten, so moving the times
# of what depends on it, only when that status changed or the stamp is
# missing. KOLVI_STATUS holds the same for all files at once, so that a
# stamp is read only when that record lacks its file. The record is written
# after the stamps: a step stopped in between rewrites some stamps once more
# next time (a needless recompile), and misses none.
include("${KOLVI_STATUS}" OPTIONAL)
set(record "")
foreach(file stamp key IN ZIP_LISTS KOLVI_FILES KOLVI_STAMPS KOLVI_KEYS)
  file(TIMESTAMP "${file}" time "%s%f" UTC)
  if(time STREQUAL "")
    set(status "missing")
  else()
    file(SIZE "${file}" size)
    set(status "${time} ${size}")
  endif()
  set(recorded "${kolvi_status_${key}}")
  if(NOT EXISTS "${stamp}")
    set(recorded "")
  elseif(NOT DEFINED "kolvi_status_${key}")
    file(READ "${stamp}" recorded)
    string(STRIP "${recorded}" recorded)
  endif()
  if(NOT recorded STREQUAL status)
    file(WRITE "${stamp}" "${status}\n")
  endif()
  string(APPEND record "set(kolvi_status_${key} \"${status}\")\n")
endforeach()
file(WRITE "${KOLVI_STATUS}" "${record}")
