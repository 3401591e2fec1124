# The sources of the two drivers and their shared foundation, shared by all builds. New files are
# picked up at the next configure (CONFIGURE_DEPENDS).
file(GLOB FOUNDATION_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/foundation/*.cpp)
list(REMOVE_ITEM FOUNDATION_SOURCES ${CMAKE_SOURCE_DIR}/foundation/freestanding_runtime.cpp)
file(GLOB_RECURSE BOOT_SELECT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/boot_select/*.cpp)
file(GLOB_RECURSE IMAGE_VERIFY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/image_verify/*.cpp)

# Compile options of all firmware code, in every build: freestanding C++ without exceptions,
# RTTI, static constructors or the C++ library.
set(FIRMWARE_CODE_OPTIONS -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc++)

# Platform settings of BootSelectDriver that a platform build chooses, in one generated header.
# The manufacturing key variable's name is also a PCD: a platform may set another at run time.
set(MANUFACTURE_KEY_VARIABLE_NAME "#Wd4Pz!kq8Rb&Ty5Hx!" CACHE STRING
    "Default name of the manufacturing key variable (1 to 63 characters)")
if(MANUFACTURE_KEY_VARIABLE_NAME MATCHES "[\"\\\\]" OR MANUFACTURE_KEY_VARIABLE_NAME STREQUAL "")
  message(FATAL_ERROR "MANUFACTURE_KEY_VARIABLE_NAME must be non-empty and hold no quote or backslash")
endif()
# The firmware version string that goes into SMBIOS: the project identifier and the build numbers.
set(FIRMWARE_VERSION_PROJECT "QZTMRK42" CACHE STRING "Project identifier of the firmware version string")
set(FIRMWARE_VERSION_NUMBERS "0;32;2024;4;11;11;39" CACHE STRING
    "The seven build numbers of the firmware version string (major, minor, year, month, day, hour, minute)")
if(NOT FIRMWARE_VERSION_PROJECT MATCHES "^[A-Za-z0-9_-]+$")
  message(FATAL_ERROR "FIRMWARE_VERSION_PROJECT must be letters, digits, '_' or '-'")
endif()
list(LENGTH FIRMWARE_VERSION_NUMBERS version_count)
if(NOT version_count EQUAL 7)
  message(FATAL_ERROR "FIRMWARE_VERSION_NUMBERS must hold seven numbers")
endif()
foreach(n ${FIRMWARE_VERSION_NUMBERS})
  if(NOT n MATCHES "^[0-9]+$")
    message(FATAL_ERROR "FIRMWARE_VERSION_NUMBERS: \"${n}\" is not a number")
  endif()
endforeach()
string(REPLACE ";" ", " FIRMWARE_VERSION_NUMBER_LIST "${FIRMWARE_VERSION_NUMBERS}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/boot_select_settings.h CONTENT
"// Generated from the build settings of cmake/firmware_sources.cmake.
#pragma once
// The manufacturing key variable's name: the PCD token a platform sets it with, and its default.
#define MANUFACTURE_KEY_NAME_PCD 612
#define MANUFACTURE_KEY_VARIABLE_NAME u\"@MANUFACTURE_KEY_VARIABLE_NAME@\"
// The firmware version string's project identifier and build numbers.
#define FIRMWARE_VERSION_PROJECT \"@FIRMWARE_VERSION_PROJECT@\"
#define FIRMWARE_VERSION_NUMBERS @FIRMWARE_VERSION_NUMBER_LIST@
" @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
