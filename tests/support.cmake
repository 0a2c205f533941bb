# The fixture library every test that talks to vesk-server links.
add_library(vesk_testsupport STATIC support/testserver.cpp support/testserver.h)
target_link_libraries(vesk_testsupport PUBLIC vesk_options Qt6::Core Qt6::Network)
target_include_directories(vesk_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
