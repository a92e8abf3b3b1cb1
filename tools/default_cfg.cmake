# Writes the distribution's default TALWYN.CFG: single user, no master password,
# the current directory as data directory. Lines end in CR LF.
set(banner "TALWYN office mail configuration - do not edit")
set(text "")
foreach(i RANGE 1 10)
  string(APPEND text "${banner}\r\n")
endforeach()
string(APPEND text "\r\n\r\n\r\n0\r\n")
if(NOT EXISTS "${OUT}")
  file(WRITE "${OUT}" "${text}")
endif()
