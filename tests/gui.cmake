# The tray window: start-up, the sync cycle and the login dialog.
vesk_add_test(testlogin SOURCES testlogin.cpp LIBS veskcore)
