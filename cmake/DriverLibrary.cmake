# add_driver_library(NAME SOURCES file... [LINKS lib...])
#
# One driver library, built from the same sources for both platforms:
# - on the host, a static library against the simulated kernel, compiled with
#   the project's warnings; tests, tools and benchmarks link it;
# - for Windows, an object library compiled as kernel code against the
#   toolchain's DDK headers (no exceptions, no RTTI, freestanding, no
#   thread-safe statics), so a source the real headers reject fails the build.
function(add_driver_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  if(PACKAGE_TARGET_WINDOWS)
    add_library(${name} OBJECT ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${WINDOWS_KERNEL_FLAGS})
    target_compile_definitions(${name} PRIVATE ${WINDOWS_KERNEL_DEFINITIONS})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${WINDOWS_DDK_INCLUDE})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    # Driver images (add_driver_image) are shared modules made of these
    # objects.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_libraries(${name} PUBLIC sim_kernel ${ARG_LINKS})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter)
  endif()
endfunction()

# add_driver_image(NAME LIBRARIES lib...)
#
# One driver image, made of the driver libraries it lists:
# - on the host, NAME.so in bin/drivers/, a shared module loaded by the
#   simulated Plug and Play manager (sim/driver_image.h): it binds to the
#   simulated kernel's shared library and exports DriverEntry alone, so two
#   images built from one core each keep their own routines;
# - for Windows, the list is kept for add_kernel_driver (the global property
#   DRIVER_IMAGE_LIBRARIES_NAME), which links NAME.sys from it.
function(add_driver_image name)
  cmake_parse_arguments(ARG "" "" "LIBRARIES" ${ARGN})
  set_property(GLOBAL PROPERTY DRIVER_IMAGE_LIBRARIES_${name} ${ARG_LIBRARIES})
  if(PACKAGE_TARGET_WINDOWS)
    return()
  endif()
  set(objects "")
  foreach(library IN LISTS ARG_LIBRARIES)
    list(APPEND objects $<TARGET_OBJECTS:${library}>)
  endforeach()
  add_library(${name}_image MODULE ${objects})
  set_target_properties(${name}_image PROPERTIES
    OUTPUT_NAME ${name} PREFIX "" SUFFIX ".so" LINKER_LANGUAGE CXX
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/drivers)
  target_link_libraries(${name}_image PRIVATE sim_kernel)
  target_link_options(${name}_image PRIVATE
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/driver_image.map -Wl,--no-undefined)
  set_property(TARGET ${name}_image APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/driver_image.map)
endfunction()
