# Checks that every source under src/ includes only headers of its own layer
# and of the layers below it. Run: cmake -DSOURCE_DIR=<repo>/src -P check_layers.cmake
#
#   platform                                   (the system's interfaces)
#   protocol                                   (the camera's wire protocol)
#   channel      -> protocol, platform
#   flash        -> channel, protocol, platform
#   programming  -> flash, channel, protocol, platform (and the carried image)
#   emulator     -> protocol, platform
#   app          -> every layer above
cmake_minimum_required(VERSION 3.22)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(allowed_platform platform)
set(allowed_protocol protocol)
set(allowed_channel channel protocol platform)
set(allowed_flash flash channel protocol platform)
set(allowed_programming programming flash channel protocol platform)
set(allowed_emulator emulator protocol platform)
set(allowed_app app programming flash channel protocol platform emulator)
set(layers platform protocol channel flash programming emulator app)

set(violations "")
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE files ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "^#include \"([a-z_]+)/" _ "${line}")
      set(target ${CMAKE_MATCH_1})
      if(NOT target IN_LIST layers)
        continue()
      endif()
      if(NOT target IN_LIST allowed_${layer})
        file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
        string(APPEND violations "  ${rel}: ${line} (${layer} may not include ${target})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes across the layering:\n${violations}")
endif()
message(STATUS "Layering holds")
