# kolvi_number_sources(<target>
#                      [SOURCES <file>...]
#                      [TRACE_FILE <file>]
#                      [OPTIONS <option>...])
#
# Makes every build of <target> run kolvi over the files that hold its trace
# points before any source of <target> is compiled, and recompile every
# source whose text kolvi changed. After any edit, one build gives a binary
# whose trace point numbers all agree with the trace point file; a build
# with nothing changed compiles nothing.
#
#   SOURCES     the files kolvi numbers, in numbering order; relative names
#               are taken from the current source folder. Default: the C
#               sources (*.c) of <target>, in the target's order. Name a
#               header here when it holds trace points. Never name the trace
#               header that defines the trace macros: kolvi would number its
#               macro definitions like calls.
#   TRACE_FILE  the trace point file; default: trace.tp in the current build
#               folder (a relative name is taken from there). Its folder is
#               made when missing.
#   OPTIONS     further options of kolvi: -lvl, -cat, -lc, -leg, -pn, -ro,
#               -m, -v. This function sets -o and -f. kolvi runs in the
#               current build folder: give a merge file by its full path.
#
# Call it after every source has been added to <target>. Each file may be
# numbered by one call only, and each trace point file written by one.
#
# What it adds: the target <target>_kolvi, on which <target> depends. In
# every build it runs
#     kolvi <OPTIONS> -o <TRACE_FILE> -f <SOURCES>
# (a quick no-op when nothing changed: kolvi leaves a file whose text stays
# the same untouched) and then kolviStamps.cmake, which keeps one stamp per
# numbered file in <build folder>/<target>.kolvi/ and rewrites a stamp only
# when its file's text changed. Each source of <target> depends on its own
# stamp and on the stamps of the numbered headers.
#
# Why both: a build tool decides what is out of date before kolvi has run,
# and kolvi changes sources that it may already have judged up to date.
# - Ninja runs the whole build in one process; it checks the byproducts of a
#   step again after the step ran (restat). The stamps are those byproducts.
#   The sources themselves cannot be: `ninja clean` deletes byproducts.
# - The Makefile generators run one make per target, after the targets it
#   depends on have finished; the make of <target> reads the file times only
#   after kolvi has run.

set(_kolvi_stamps_script "${CMAKE_CURRENT_LIST_DIR}/kolviStamps.cmake")

function(kolvi_number_sources target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TRACE_FILE" "SOURCES;OPTIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kolvi_number_sources: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "kolvi_number_sources: ${target} is not a target")
  endif()
  if(NOT TARGET kolvi::kolvi)
    message(FATAL_ERROR "kolvi_number_sources: no target kolvi::kolvi; call find_package(kolvi CONFIG REQUIRED) first")
  endif()
  foreach(option IN LISTS arg_OPTIONS)
    if(option MATCHES "^-(o|f|h)$")
      message(FATAL_ERROR "kolvi_number_sources: ${option} is set by the function; use TRACE_FILE and SOURCES")
    endif()
  endforeach()

  get_target_property(target_dir ${target} SOURCE_DIR)
  get_target_property(target_sources ${target} SOURCES)
  set(compiled "")
  foreach(source IN LISTS target_sources)
    if(source MATCHES "\\$<")
      continue()  # a generator expression: not known before generation
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${target_dir}" NORMALIZE OUTPUT_VARIABLE source)
    list(APPEND compiled "${source}")
  endforeach()

  set(files "")
  if(DEFINED arg_SOURCES)
    foreach(file IN LISTS arg_SOURCES)
      cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE file)
      list(APPEND files "${file}")
    endforeach()
  else()
    foreach(source IN LISTS target_sources)
      if(source MATCHES "\\$<")
        message(FATAL_ERROR "kolvi_number_sources: ${target} has a source given by a generator expression; "
                            "name the files to number with SOURCES")
      endif()
    endforeach()
    foreach(source IN LISTS compiled)
      if(source MATCHES "\\.c$")
        list(APPEND files "${source}")
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES files)
  if(NOT files)
    message(FATAL_ERROR "kolvi_number_sources: no file to number for ${target}")
  endif()

  if(DEFINED arg_TRACE_FILE)
    set(trace_file "${arg_TRACE_FILE}")
  else()
    set(trace_file trace.tp)
  endif()
  cmake_path(ABSOLUTE_PATH trace_file BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE)
  cmake_path(GET trace_file PARENT_PATH trace_dir)
  file(MAKE_DIRECTORY "${trace_dir}")

  # One owner per numbered file and per trace point file: two steps
  # numbering the same file would renumber it in turn, each for its own
  # trace point file.
  foreach(path IN LISTS files trace_file)
    get_property(owner GLOBAL PROPERTY "_kolvi_owner:${path}")
    if(owner)
      message(FATAL_ERROR "kolvi_number_sources: ${path} is already numbered or written for ${owner}")
    endif()
    set_property(GLOBAL PROPERTY "_kolvi_owner:${path}" ${target})
  endforeach()
  foreach(file IN LISTS files)
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "kolvi_number_sources: ${file} does not exist")
    endif()
  endforeach()

  # One stamp per numbered file; the list that kolviStamps.cmake reads.
  set(stamp_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}.kolvi")
  set(stamps "")
  set(header_stamps "")
  set(list_text "set(KOLVI_STAMPS\n")
  set(index 0)
  foreach(file IN LISTS files)
    cmake_path(GET file FILENAME name)
    set(stamp "${stamp_dir}/${index}-${name}.md5")
    math(EXPR index "${index} + 1")
    list(APPEND stamps "${stamp}")
    string(APPEND list_text "  [==[${file}]==] [==[${stamp}]==]\n")
    list(FIND compiled "${file}" at)
    if(at GREATER_EQUAL 0 AND name MATCHES "\\.(c|C|cc|cpp|cxx|s|S)$")
      set_property(SOURCE "${file}" TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS "${stamp}")
    else()
      list(APPEND header_stamps "${stamp}")  # a header: every source may include it
    endif()
  endforeach()
  string(APPEND list_text ")\n")
  file(CONFIGURE OUTPUT "${stamp_dir}/stamps.cmake" CONTENT "${list_text}")
  if(header_stamps)
    foreach(source IN LISTS compiled)
      set_property(SOURCE "${source}" TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${header_stamps})
    endforeach()
  endif()

  add_custom_target(${target}_kolvi
    COMMAND kolvi::kolvi ${arg_OPTIONS} -o "${trace_file}" -f ${files}
    COMMAND "${CMAKE_COMMAND}" "-DKOLVI_STAMP_LIST=${stamp_dir}/stamps.cmake" -P "${_kolvi_stamps_script}"
    BYPRODUCTS "${trace_file}" ${stamps}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    COMMENT "Numbering the trace points of ${target}"
    VERBATIM)
  add_dependencies(${target} ${target}_kolvi)
endfunction()
