# The live change pipeline: the directory watcher, the transfer list and the upload
# worker (the last against the real server).
vesk_add_test(testinotify SOURCES testinotify.cpp LIBS veskcore)
vesk_add_test(testfiledownuplist SOURCES testfiledownuplist.cpp LIBS veskcore)
vesk_add_test(testuploadthread SOURCES testuploadthread.cpp LIBS veskcore)
if(TARGET vesk-server)
  vesk_add_test(testpipeline SOURCES testpipeline.cpp SERVER LIBS veskcore vesk_testsupport)
else()
  # Built all the same, so it keeps compiling until the server target exists.
  add_executable(testpipeline testpipeline.cpp)
  target_link_libraries(testpipeline PRIVATE vesk_options Qt6::Test veskcore vesk_testsupport)
endif()
