# Script mode (cmake -DUI_DIR=... -DNPM=... -P NpmCi.cmake): installs the web interface's npm
# packages with `npm ci` unless node_modules is already the install of the current lock file.
# npm writes node_modules/.package-lock.json on every install; scripts/setup uses the same mark.
set(installed "${UI_DIR}/node_modules/.package-lock.json")
set(lock "${UI_DIR}/package-lock.json")
if(EXISTS "${installed}" AND NOT "${lock}" IS_NEWER_THAN "${installed}")
  return()
endif()
set(ENV{npm_config_update_notifier} false)
execute_process(
  COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${UI_DIR} (${result}); check the network and ui/package-lock.json")
endif()
