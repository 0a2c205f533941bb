# The sync cycle benchmark's helper: times the client's local scan. bench/sync-bench
# runs it beside find, and the full cycle beside rclone.
add_executable(vesk-syncscan ${CMAKE_CURRENT_LIST_DIR}/syncscan.cpp)
target_link_libraries(vesk-syncscan PRIVATE veskcore)
