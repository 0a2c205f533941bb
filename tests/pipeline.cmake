# The live change pipeline: the directory watcher, the transfer list and the upload
# worker (the last against the real server).
vesk_add_test(testinotify SOURCES testinotify.cpp LIBS veskcore)
vesk_add_test(testfiledownuplist SOURCES testfiledownuplist.cpp LIBS veskcore)
