# The transfer benchmark's client: one upload or download through IOauth. bench/transfer-bench
# runs it beside curl against vesk-server on loopback.
add_executable(vesk-transfer ${CMAKE_CURRENT_LIST_DIR}/transfer.cpp)
target_link_libraries(vesk-transfer PRIVATE vesk_options veskcore)
