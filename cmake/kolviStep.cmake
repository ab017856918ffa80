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

# A stamp holds the MD5 of its file's text and is rewritten, so moving the
# times of what depends on it, only when that text changed (or the stamp is
# missing). A file's status (modification time to the microsecond, and
# size) stands in for its text: KOLVI_STATUS records the status of every
# file as last seen, and only a file whose status differs from it is read.
# (kolvi replaces a file it rewrites by a new one, so its time changes.) The
# record is written after the stamps: a step stopped in between compares
# those files again next time, and misses none.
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
  if(NOT "${kolvi_status_${key}}" STREQUAL status OR NOT EXISTS "${stamp}")
    set(hash "missing")
    if(NOT status STREQUAL "missing")
      file(MD5 "${file}" hash)
    endif()
    set(recorded "")
    if(EXISTS "${stamp}")
      file(READ "${stamp}" recorded)
    endif()
    if(NOT recorded STREQUAL "${hash}\n")
      file(WRITE "${stamp}" "${hash}\n")
    endif()
  endif()
  string(APPEND record "set(kolvi_status_${key} \"${status}\")\n")
endforeach()
file(WRITE "${KOLVI_STATUS}" "${record}")
