# Writes OUTPUT defining tavrin::platform::build_commit() as `git rev-parse HEAD` of SOURCE_DIR,
# or forty zeros outside a checkout. The file is left untouched when its text would not change,
# so an unchanged revision recompiles nothing.
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE status ERROR_QUIET)
if(NOT status EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
set(text "// Generated at build time.\n#include \"platform/build_info.hpp\"\nnamespace tavrin::platform {\nstd::string_view build_commit() { return \"${commit}\"; }\n}  // namespace tavrin::platform\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
