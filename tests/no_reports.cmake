# SPDX-License-Identifier: MIT
# Fails when the sanitizers wrote any report into LOGS, and shows them.
file(GLOB reports "${LOGS}/report*")
if(reports)
  foreach(report ${reports})
    file(READ ${report} text)
    message("${report}:\n${text}")
  endforeach()
  message(FATAL_ERROR "the sanitizers reported errors")
endif()
