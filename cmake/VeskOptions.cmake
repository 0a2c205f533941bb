# One target that carries the language level, warnings and defines of every
# target of the project.
add_library(vesk_options INTERFACE)
target_compile_features(vesk_options INTERFACE cxx_std_20)
target_compile_options(vesk_options INTERFACE -Wall -Wextra -Wpedantic)
if(VESK_WERROR)
  target_compile_options(vesk_options INTERFACE -Werror)
endif()
target_compile_definitions(vesk_options INTERFACE
  QT_NO_URL_CAST_FROM_STRING
  QT_NO_CAST_FROM_BYTEARRAY
  QT_USE_QSTRINGBUILDER)
