# Rooms: a program's source folders, each a static library that names the rooms it may use.
# What a room may use is also what its files may include, and the ctest test layout_walls reads
# the rules recorded here, so that a wall the build does not need is still checked.
#
#   tessaline_room(PREFIX ROOM [SOURCES file...] [USES room...])
#
# Called from the program's folder (server/, client/), whose subfolder ROOM is the room. The
# library is PREFIX_ROOM; SOURCES are the room's .cpp files, relative to its folder (none: a room
# of a program's main, which only records its rule); USES the rooms of the same program it may
# use. A room may
# also use what those rooms may use, so the rules are closed over USES: declare a room after
# the rooms it uses.
function(tessaline_room prefix room)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SOURCES;USES")
  set(may ${arg_USES})
  foreach(used IN LISTS arg_USES)
    get_property(known GLOBAL PROPERTY TESSALINE_ROOM_${prefix}_${used} SET)
    if(NOT known)
      message(FATAL_ERROR "room ${room} of ${prefix} uses ${used}, which is not declared before it")
    endif()
    get_property(transitive GLOBAL PROPERTY TESSALINE_ROOM_${prefix}_${used})
    list(APPEND may ${transitive})
  endforeach()
  file(RELATIVE_PATH program ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  list(REMOVE_DUPLICATES may)
  list(SORT may)
  set_property(GLOBAL PROPERTY TESSALINE_ROOM_${prefix}_${room} "${may}")
  string(REPLACE ";" "," may_text "${may}")
  set_property(GLOBAL APPEND PROPERTY TESSALINE_WALLS "${program}/${room}:${may_text}")

  if(arg_SOURCES)
    list(TRANSFORM arg_SOURCES PREPEND ${room}/)
    add_library(${prefix}_${room} STATIC ${arg_SOURCES})
    # Headers are included by room path ("journal/journal_format.h") from the program's folder.
    target_include_directories(${prefix}_${room} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    list(TRANSFORM arg_USES PREPEND ${prefix}_)
    target_link_libraries(${prefix}_${room} PUBLIC ${arg_USES})
  endif()
endfunction()
