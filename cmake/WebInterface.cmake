# The web interface (ui/) is built with npm and Vite, and its build folder is packed into a
# generated C++ source of quelt_core by quelt-web-pack. Each step runs only when its inputs
# changed, and the packer rewrites its output only when the result differs, so an unchanged
# interface recompiles nothing.
#
# Sets QUELT_WEB_FILES_SOURCE: the generated source that quelt_core compiles.

find_program(QUELT_NPM npm)
if(NOT QUELT_NPM)
  message(FATAL_ERROR
    "npm was not found, and the program cannot be built without its web interface (ui/). "
    "Run scripts/setup to install Node.js and npm, or put npm on PATH.")
endif()

set(QUELT_WEB_QUALITY "" CACHE STRING "Brotli quality (0-11) of the packed web files; empty picks by build type")
if(QUELT_WEB_QUALITY STREQUAL "")
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    set(web_quality 11)
  else()
    # Debug builds pack several times faster at a slightly larger size.
    set(web_quality 9)
  endif()
else()
  set(web_quality "${QUELT_WEB_QUALITY}")
endif()

set(ui_dir "${PROJECT_SOURCE_DIR}/ui")
set(ui_build_dir "${PROJECT_BINARY_DIR}/ui")
set(ui_dist "${ui_build_dir}/dist")
set(ui_installed "${ui_dir}/node_modules/.package-lock.json")
set(ui_stamp "${ui_build_dir}/build.stamp")
set(web_source "${PROJECT_BINARY_DIR}/generated/web_files_data.cpp")
set(web_blob "${PROJECT_BINARY_DIR}/generated/web_files_data.bin")

file(GLOB_RECURSE ui_inputs CONFIGURE_DEPENDS "${ui_dir}/src/*" "${ui_dir}/public/*" "${ui_dir}/guide/*")
list(APPEND ui_inputs
  "${ui_dir}/index.html" "${ui_dir}/package.json" "${ui_dir}/vite.config.ts" "${ui_dir}/tsconfig.json")

# The install is its own mark; in a fresh build folder the step runs but finds it current.
add_custom_command(
  OUTPUT "${ui_installed}"
  COMMAND "${CMAKE_COMMAND}" -DUI_DIR=${ui_dir} -DNPM=${QUELT_NPM} -P "${PROJECT_SOURCE_DIR}/cmake/NpmCi.cmake"
  DEPENDS "${ui_dir}/package-lock.json" "${PROJECT_SOURCE_DIR}/cmake/NpmCi.cmake"
  WORKING_DIRECTORY "${ui_dir}"
  COMMENT "Checking the web interface's npm packages"
  VERBATIM)

# Type-checks and bundles into the build folder, so that presets never share one output.
add_custom_command(
  OUTPUT "${ui_stamp}"
  COMMAND "${CMAKE_COMMAND}" -E env npm_config_update_notifier=false
          "${QUELT_NPM}" run --silent build -- --outDir "${ui_dist}" --emptyOutDir --logLevel warn
  COMMAND "${CMAKE_COMMAND}" -E touch "${ui_stamp}"
  DEPENDS ${ui_inputs} "${ui_installed}"
  WORKING_DIRECTORY "${ui_dir}"
  COMMENT "Building the web interface"
  VERBATIM)

add_custom_command(
  OUTPUT "${web_source}" "${web_blob}"
  COMMAND quelt-web-pack --dist "${ui_dist}" --source "${web_source}" --blob "${web_blob}"
          --quality ${web_quality}
  DEPENDS quelt-web-pack "${ui_stamp}"
  COMMENT "Packing the web interface"
  VERBATIM)

# The source embeds the data file with .incbin, which the compiler's dependency scan misses.
set_source_files_properties("${web_source}" PROPERTIES GENERATED TRUE OBJECT_DEPENDS "${web_blob}")
set(QUELT_WEB_FILES_SOURCE "${web_source}")
