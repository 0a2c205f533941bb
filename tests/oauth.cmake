# The cloud client IOauth: signing and parsing (no server), the wire behaviour against
# scripted peers and fault injection, and every call against vesk-server.
vesk_add_test(testsigning SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/testsigning.cpp LIBS veskcore)
vesk_add_test(testoauthparse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/testoauthparse.cpp LIBS veskcore)
vesk_add_test(testoauthwire SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/testoauthwire.cpp LIBS veskcore)
vesk_add_test(testoauthserver SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/testoauthserver.cpp SERVER LIBS veskcore vesk_testsupport)
