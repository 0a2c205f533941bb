# vesk-server: its parsers and OAuth checks in process, and the whole interface over
# loopback against the real binary.
vesk_add_test(testserverparsers SOURCES server/testserverparsers.cpp LIBS vesk_server_core)
vesk_add_test(testserverblobs SOURCES server/testserverblobs.cpp LIBS vesk_server_core)
vesk_add_test(testserveroauth SOURCES server/testserveroauth.cpp server/signer.h LIBS vesk_server_core)
vesk_add_test(testserverapi SOURCES server/testserverapi.cpp server/signer.h SERVER
  LIBS vesk_server_core vesk_testsupport Qt6::Network)
