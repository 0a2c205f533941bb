# The tray window: start-up, the sync cycle and the login dialog.
vesk_add_test(teststartup SOURCES teststartup.cpp guitest.h SERVER LIBS veskcore vesk_testsupport)
vesk_add_test(testsynccycle SOURCES testsynccycle.cpp guitest.h SERVER LIBS veskcore vesk_testsupport)
vesk_add_test(testlogin SOURCES testlogin.cpp LIBS veskcore)
