# The firmware preset: both drivers as PE32+ EFI boot-service driver images.
add_compile_options(-Wall -Wextra -Werror ${FIRMWARE_CODE_OPTIONS})
include_directories(${CMAKE_SOURCE_DIR})

set(FIRMWARE_COMMON_SOURCES ${FOUNDATION_SOURCES} ${CMAKE_SOURCE_DIR}/foundation/freestanding_runtime.cpp
    ${CMAKE_SOURCE_DIR}/hw/hw_firmware.cpp)

# The largest each image may grow to (bytes, at -Os): a build that passes one fails.
set(FIRMWARE_SIZE_LIMIT_BootSelectDriver 163840)  # 160 KiB
set(FIRMWARE_SIZE_LIMIT_ImageVerifyDriver 40960)  # 40 KiB
find_program(FIRMWARE_PYTHON3 NAMES python3 REQUIRED)
find_program(FIRMWARE_LLVM_NM NAMES llvm-nm llvm-nm-14 REQUIRED)

function(add_firmware_image name entry)
  add_executable(${name} ${ARGN} ${FIRMWARE_COMMON_SOURCES})
  # The map file beside the image names its functions, for reports that symbolise call sites.
  target_link_options(${name} PRIVATE /entry:${entry} /map:${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  target_compile_definitions(${name} PRIVATE FIRMWARE_IMAGE=1)
  set_target_properties(${name} PROPERTIES SUFFIX .efi)
  # After each link: the bytes each source folder adds (${name}.sizes) and the size limit.
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.sources
       CONTENT "$<JOIN:$<TARGET_PROPERTY:${name},SOURCES>,\n>\n")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env LLVM_NM=${FIRMWARE_LLVM_NM}
            ${FIRMWARE_PYTHON3} ${CMAKE_SOURCE_DIR}/cmake/firmware_size_table.py $<TARGET_FILE:${name}>
            ${CMAKE_CURRENT_BINARY_DIR}/${name}.map ${CMAKE_CURRENT_BINARY_DIR}/${name}.sources
            ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir ${FIRMWARE_SIZE_LIMIT_${name}}
            ${CMAKE_CURRENT_BINARY_DIR}/${name}.sizes
    VERBATIM)
endfunction()

add_firmware_image(BootSelectDriver BootSelectDriverEntry ${BOOT_SELECT_SOURCES})
# BootSelectDriver's string package, in its resource section.
include(${CMAKE_SOURCE_DIR}/cmake/hii_package.cmake)
add_hii_resource(BootSelectDriver ${CMAKE_SOURCE_DIR}/boot_select/boot_options_strings.json)
add_firmware_image(ImageVerifyDriver ImageVerifyDriverEntry ${IMAGE_VERIFY_SOURCES})
