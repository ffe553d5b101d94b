# Public headers that moved to another folder, as "old path=new path". For one release the old
# include path keeps working: a header at the old path that includes the new one is generated
# into the build tree (for projects that add QVCore as a subproject) and installed beside the
# others. Only entries whose new header exists and whose old one is gone are generated.
set(QVCORE_MOVED_HEADERS
  qvcore/platform/QVBlueZBluetooth.h=qvcore/platform/linux/QVBlueZBluetooth.h
  qvcore/platform/QVCurlHTTPClient.h=qvcore/platform/linux/QVCurlHTTPClient.h
  qvcore/platform/QVDefaultWebView.h=qvcore/platform/linux/QVDefaultWebView.h
  qvcore/platform/QVJournalConsole.h=qvcore/platform/linux/QVJournalConsole.h
  qvcore/platform/QVLinuxFileSystem.h=qvcore/platform/linux/QVLinuxFileSystem.h
  qvcore/platform/QVLinuxIdentifiers.h=qvcore/platform/linux/QVLinuxIdentifiers.h
  qvcore/platform/QVLinuxLifeCycle.h=qvcore/platform/linux/QVLinuxLifeCycle.h
  qvcore/platform/QVNetlinkReachability.h=qvcore/platform/linux/QVNetlinkReachability.h
  qvcore/platform/QVSQLiteSettingsStore.h=qvcore/platform/linux/QVSQLiteSettingsStore.h
  qvcore/platform/QVSyslog.h=qvcore/platform/linux/QVSyslog.h
  qvcore/platform/QVKeyedArchiver.h=qvcore/archive/QVKeyedArchiver.h
  qvcore/platform/QVKeyedUnarchiver.h=qvcore/archive/QVKeyedUnarchiver.h
  qvcore/platform/QVMemorySettingsStore.h=qvcore/testing/QVMemorySettingsStore.h
  qvcore/platform/QVScriptedReachability.h=qvcore/testing/QVScriptedReachability.h)

set(QVCORE_FORWARDING_DIR ${PROJECT_BINARY_DIR}/forwarding-headers)
set(QVCORE_FORWARDING_HEADERS "")
file(REMOVE_RECURSE ${QVCORE_FORWARDING_DIR})
foreach(entry IN LISTS QVCORE_MOVED_HEADERS)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 old)
  list(GET pair 1 new)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${new} AND NOT EXISTS ${PROJECT_SOURCE_DIR}/${old})
    file(CONFIGURE OUTPUT ${QVCORE_FORWARDING_DIR}/${old} CONTENT
"#pragma once
// Moved to <${new}>. This path keeps working until the next major version; include the new one.
#include <${new}>
" @ONLY)
    list(APPEND QVCORE_FORWARDING_HEADERS ${old})
  endif()
endforeach()
