# Firmware images in the test runs. The shared test helpers find the drivers of both forms; a
# sanitized build, which cannot run firmware images, runs the firmware-image cases of the release
# build instead (see docs/firmware-images.md).
target_compile_definitions(test_support PRIVATE HOST_DRIVER_DIR="${HOST_DRIVER_DIR}"
                           FIRMWARE_IMAGE_DIR="${FIRMWARE_IMAGE_DIR}")
if(HOST_SANITIZE)
  set(RELEASE_BUILD_DIR "${CMAKE_SOURCE_DIR}/build/release" CACHE PATH
      "The release (unsanitized) build whose firmware-image tests the sanitized build runs")
  add_test(NAME firmware_images.release_runs
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/firmware/run_release_firmware_tests.sh ${RELEASE_BUILD_DIR})
  set_tests_properties(firmware_images.release_runs PROPERTIES SKIP_RETURN_CODE 77)
endif()
