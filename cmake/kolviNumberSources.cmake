# kolvi_number_sources(<target>
#                      [SOURCES <file>...]
#                      [TRACE_FILE <file>]
#                      [STRICT]
#                      [OPTIONS <option>...])
#
# Makes kolvi number the files that hold the trace points of <target>
# before any source of <target> is compiled, whenever one of them changed,
# and recompile every source whose text kolvi changed. After any edit, one
# build gives a binary whose trace point numbers all agree with the trace
# point file; a build with nothing changed runs nothing.
#
#   SOURCES     the files kolvi numbers, in numbering order; relative names
#               are taken from the current source folder. Default: the C
#               sources (*.c) of <target>, in the target's order. Name a
#               header here when it holds trace points. Never name the trace
#               header that defines the trace macros: kolvi would number its
#               macro definitions like calls.
#   TRACE_FILE  the trace point file; default: trace.tp in the current build
#               folder (a relative name is taken from there). Its folder is
#               made when missing. With -stable it is the history: place it
#               in the source tree (${CMAKE_CURRENT_SOURCE_DIR}/trace.tp) and
#               commit it.
#   STRICT      passes -strict: a warning of kolvi (a level that is no
#               decimal number, an option value that is an option, ...)
#               fails the step, and nothing is written.
#   OPTIONS     further options of kolvi: -stable, -lvl, -cat, -lc, -leg,
#               -pn, -ro, -m, -v. This function sets -o and -f. kolvi runs in
#               the current build folder: give a merge file by its full path.
#
# Call it after every source has been added to <target>. Each file may be
# numbered by one call only, and each trace point file written by one.
#
# What it adds: the target <target>_kolvi, on which <target> depends, and
# its numbering step, which runs
#     kolvi <OPTIONS> -o <TRACE_FILE> -f @<target>.kolvi/sources.list
# (the list file holds <SOURCES>, one a line); and the target
# <target>_kolvi_check, which runs the same command with -check and
# depends on nothing: `cmake --build <build> --target <target>_kolvi_check`
# on a fresh checkout fails where a numbering would change a file (a
# trace point file that is missing but could be made is no such change).
# through kolviStep.cmake (the arguments are read from the settings file
# <build folder>/<target>.kolvi/step.cmake, rewritten only when they change,
# so that the build tool's command line stays short) and then writes the
# step's stamp <target>.kolvi/numbered. The step runs when a numbered file,
# the settings, kolvi or kolviStep.cmake is newer than that stamp, or when
# the trace point file or the stamp is missing; otherwise a build runs
# nothing at all. A failing kolvi fails the step with its message, leaves
# the stamp as it was, and the next build runs the step again.
# With -stable (or --stable) the trace point file is the history, which the
# build must never remove: it is no output of the step (so `clean` leaves
# it), and a missing one does not run the step; kolvi writes it again when
# it next runs.
#
# Why it works: a build tool decides what is out of date before kolvi has
# run, and kolvi changes sources that it may already have judged up to date.
# - The Makefile generators run one make per target, after the targets it
#   depends on have finished; the make of <target> reads the file times only
#   after kolvi has run. Nothing more is needed.
# - Ninja runs the whole build in one process, and checks the outputs of a
#   step again after the step ran (restat). A second step after the
#   numbering keeps one stamp per numbered file (<name>-<key>.stamp in
#   <target>.kolvi/), rewritten only when that file's text changed; it reads
#   only the files whose status (time, size) changed since it last looked.
#   Each source of <target> depends on its own stamp and on the stamps of
#   the numbered headers, so Ninja recompiles what kolvi rewrote.
#   The sources themselves cannot be outputs of a step: `ninja clean`
#   deletes outputs. Nor are the stamps outputs of the numbering step:
#   Ninja names every output of a step that fails, and kolvi's message would
#   follow thousands of them. A stamp deleted by hand is written again by
#   the next build (which recompiles what depends on it).
#   Under generators other than the Makefile ones the stamps are kept too.

set(_kolvi_step_script "${CMAKE_CURRENT_LIST_DIR}/kolviStep.cmake")

function(kolvi_number_sources target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "STRICT" "TRACE_FILE" "SOURCES;OPTIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kolvi_number_sources: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "kolvi_number_sources: ${target} is not a target")
  endif()
  if(NOT TARGET kolvi::kolvi)
    message(FATAL_ERROR "kolvi_number_sources: no target kolvi::kolvi; call find_package(kolvi CONFIG REQUIRED) first")
  endif()
  if(arg_STRICT)
    list(PREPEND arg_OPTIONS -strict)
  endif()
  set(stable FALSE)
  foreach(option IN LISTS arg_OPTIONS)
    if(option MATCHES "^-(o|f|h)$")
      message(FATAL_ERROR "kolvi_number_sources: ${option} is set by the function; use TRACE_FILE and SOURCES")
    endif()
    if(option MATCHES "^--?stable$")
      set(stable TRUE)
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

  # The step's files; the settings that kolviStep.cmake reads.
  set(step_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}.kolvi")
  set(settings "${step_dir}/step.cmake")
  set(numbered "${step_dir}/numbered")
  set(status "${step_dir}/status.cmake")
  # The numbered files go to kolvi in a list file, one a line: a command
  # line holds only so many names.
  set(list_file "${step_dir}/sources.list")
  list(JOIN files "\n" list_text)
  file(GENERATE OUTPUT "${list_file}" CONTENT "${list_text}\n")
  set(args ${arg_OPTIONS} -o "${trace_file}" -f "@${list_file}")
  _kolvi_list(text KOLVI_ARGS ${args})
  _kolvi_list(line KOLVI_NUMBERED "${numbered}")
  string(APPEND text "${line}")

  # Per-file stamps where the build tool does not read the file times anew
  # after the numbering step: all but the Makefile generators.
  set(stamps "")
  if(NOT CMAKE_GENERATOR MATCHES "Make")
    set(keys "")
    set(header_stamps "")
    foreach(file IN LISTS files)
      cmake_path(GET file FILENAME name)
      string(MD5 key "${file}")
      string(SUBSTRING "${key}" 0 16 key)
      set(stamp "${step_dir}/${name}-${key}.stamp")
      list(APPEND keys "${key}")
      list(APPEND stamps "${stamp}")
      list(FIND compiled "${file}" at)
      if(at GREATER_EQUAL 0 AND name MATCHES "\\.(c|C|cc|cpp|cxx|s|S)$")
        set_property(SOURCE "${file}" TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS "${stamp}")
      else()
        list(APPEND header_stamps "${stamp}")  # a header: every source may include it
      endif()
    endforeach()
    if(header_stamps)
      foreach(source IN LISTS compiled)
        set_property(SOURCE "${source}" TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${header_stamps})
      endforeach()
    endif()
    set(names KOLVI_FILES KOLVI_STAMPS KOLVI_KEYS KOLVI_STATUS)
    set(values files stamps keys status)
    foreach(name value IN ZIP_LISTS names values)
      _kolvi_list(line ${name} ${${value}})
      string(APPEND text "${line}")
    endforeach()
  endif()
  file(GENERATE OUTPUT "${settings}" CONTENT "${text}")

  set(step "${CMAKE_COMMAND}" "-DKOLVI_STEP=${settings}")
  set(inputs "${settings}" "${list_file}" "${_kolvi_step_script}")
  # The trace point file is an output: it is made again when missing, and
  # `clean` removes it. Not with -stable: there it is the history.
  set(trace_output "")
  if(NOT stable)
    set(trace_output "${trace_file}")
  endif()
  if(stamps)
    add_custom_command(OUTPUT "${numbered}"
      BYPRODUCTS ${trace_output}
      COMMAND ${step} "-DKOLVI_PROGRAM=$<TARGET_FILE:kolvi::kolvi>" -P "${_kolvi_step_script}"
      DEPENDS ${files} ${inputs} "$<TARGET_FILE:kolvi::kolvi>"
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      COMMENT "Numbering the trace points of ${target}"
      VERBATIM)
    add_custom_command(OUTPUT "${status}"
      BYPRODUCTS ${stamps}
      COMMAND ${step} -DKOLVI_DO=stamps -P "${_kolvi_step_script}"
      DEPENDS "${numbered}" ${inputs}
      COMMENT "Looking for the files of ${target} that kolvi changed"
      VERBATIM)
    add_custom_target(${target}_kolvi DEPENDS "${numbered}" "${status}")
  else()
    # make knows no byproducts: a rule without a recipe makes a missing
    # trace point file run the step, and puts the file on `clean`'s list.
    if(trace_output)
      add_custom_command(OUTPUT "${trace_output}" COMMENT "")
    endif()
    add_custom_command(OUTPUT "${numbered}"
      COMMAND ${step} "-DKOLVI_PROGRAM=$<TARGET_FILE:kolvi::kolvi>" -P "${_kolvi_step_script}"
      DEPENDS ${files} ${inputs} "$<TARGET_FILE:kolvi::kolvi>" ${trace_output}
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      COMMENT "Numbering the trace points of ${target}"
      VERBATIM)
    add_custom_target(${target}_kolvi DEPENDS "${numbered}")
  endif()
  add_dependencies(${target} ${target}_kolvi)

  # The check: the same files and options under -check, for CI on a fresh
  # checkout. It depends on nothing: it numbers nothing and builds nothing,
  # and fails (status 3) where a numbering would change a file.
  add_custom_target(${target}_kolvi_check
    COMMAND "$<TARGET_FILE:kolvi::kolvi>" ${arg_OPTIONS} -check -o "${trace_file}" -f "@${list_file}"
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    COMMENT "Checking the trace point numbers of ${target}"
    VERBATIM)
endfunction()

# _kolvi_list(<out> <name> <value>...): a line of the settings file that sets
# <name> to the list of <value>s, each as a bracket argument, so that no
# character of a path or option is read as CMake syntax. (file(GENERATE)
# evaluates generator expressions in the options, as a command would.)
function(_kolvi_list out name)
  set(line "set(${name}")
  foreach(value IN LISTS ARGN)
    set(eq "")
    while(value MATCHES "]${eq}]")
      string(APPEND eq "=")
    endwhile()
    string(APPEND line "\n  [${eq}[${value}]${eq}]")
  endforeach()
  set(${out} "${line})\n" PARENT_SCOPE)
endfunction()
