# The CMake package of kolvi. find_package(kolvi CONFIG) gives
#   kolvi::kolvi, kolvi::kolvi-0.0.1   the installed programs (imported executables)
#   kolvi_number_sources(<target> ...) numbers a target's trace points before
#                                      its sources are compiled (see
#                                      kolviNumberSources.cmake beside this file)
include("${CMAKE_CURRENT_LIST_DIR}/kolviTargets.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/kolviNumberSources.cmake")
