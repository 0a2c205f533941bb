# vesk-server against programs nobody here wrote: Debian's python3-oauthlib as the
# OAuth client, Debian's chromium on the authorisation page, and a crash-consistency
# run that kills the server with SIGKILL. The scripts live in tests/interop and run
# under Debian's own interpreter, which sees Debian's python3-oauthlib.
set(VESK_SYSTEM_PYTHON /usr/bin/python3 CACHE FILEPATH "Debian's python3 (with python3-oauthlib)")
set(VESK_INTEROP ${CMAKE_CURRENT_SOURCE_DIR}/interop)

function(vesk_add_interop_test name)
  add_test(NAME ${name}
    COMMAND ${VESK_WITH_SERVER} $<TARGET_FILE:vesk-server> ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "VESK_SOURCE_DIR=${PROJECT_SOURCE_DIR};VESK_BUILD_DIR=${PROJECT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
endfunction()

vesk_add_interop_test(interop_oauthlib ${VESK_SYSTEM_PYTHON} ${VESK_INTEROP}/test_oauthlib.py)
vesk_add_interop_test(interop_browser ${VESK_SYSTEM_PYTHON} ${VESK_INTEROP}/test_browser.py)
# Starts, kills (SIGKILL, by PID) and restarts its own servers on one data folder.
add_test(NAME interop_crash COMMAND ${VESK_SYSTEM_PYTHON} ${VESK_INTEROP}/test_crash.py $<TARGET_FILE:vesk-server>)
set_tests_properties(interop_crash PROPERTIES TIMEOUT 600 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
