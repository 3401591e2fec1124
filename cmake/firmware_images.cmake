# The firmware preset: both drivers as PE32+ EFI boot-service driver images.
add_compile_options(-Wall -Wextra -Werror ${FIRMWARE_CODE_OPTIONS})
include_directories(${CMAKE_SOURCE_DIR})

set(FIRMWARE_COMMON_SOURCES ${FOUNDATION_SOURCES} ${CMAKE_SOURCE_DIR}/foundation/freestanding_runtime.cpp
    ${CMAKE_SOURCE_DIR}/hw/hw_firmware.cpp)

function(add_firmware_image name entry)
  add_executable(${name} ${ARGN} ${FIRMWARE_COMMON_SOURCES})
  # The map file beside the image names its functions, for reports that symbolise call sites.
  target_link_options(${name} PRIVATE /entry:${entry} /map:${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  target_compile_definitions(${name} PRIVATE FIRMWARE_IMAGE=1)
  set_target_properties(${name} PROPERTIES SUFFIX .efi)
endfunction()

add_firmware_image(BootSelectDriver BootSelectDriverEntry ${BOOT_SELECT_SOURCES})
# BootSelectDriver's string package, in its resource section.
include(${CMAKE_SOURCE_DIR}/cmake/hii_package.cmake)
add_hii_resource(BootSelectDriver ${CMAKE_SOURCE_DIR}/boot_select/boot_options_strings.json)
add_firmware_image(ImageVerifyDriver ImageVerifyDriverEntry ${IMAGE_VERIFY_SOURCES})
