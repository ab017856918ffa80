# Run by the <target>_kolvi step of kolvi_number_sources() after kolvi:
#   cmake -DKOLVI_STAMP_LIST=<file> -P kolviStamps.cmake
# The list file sets KOLVI_STAMPS to pairs of a numbered file and its stamp.
# A stamp holds the MD5 of its file's text and is written only when that
# text differs from the last one recorded, so its modification time moves
# exactly when kolvi (or anyone) changed the file. The objects depend on the
# stamps: a build tool that checks the stamps again after this step (Ninja
# does, for byproducts) recompiles what kolvi rewrote and nothing else.
include("${KOLVI_STAMP_LIST}")
while(KOLVI_STAMPS)
  list(POP_FRONT KOLVI_STAMPS file stamp)
  file(MD5 "${file}" hash)
  set(recorded "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" recorded)
  endif()
  if(NOT recorded STREQUAL hash)
    file(WRITE "${stamp}" "${hash}")
  endif()
endwhile()
