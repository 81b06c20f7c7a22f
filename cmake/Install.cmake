# `cmake --install`: the bundle in a folder of its own, plus the desktop entry (with an
# absolute Exec), the hicolor icons at every size shipped and the AppStream metainfo.
include(GNUInstallDirs)

set(CORVANE_INSTALL_BUNDLE_DIR "${CMAKE_INSTALL_LIBDIR}/corvane-portal" CACHE STRING
    "Where `cmake --install` puts the bundle, relative to the prefix")

# The bundle's desktop files. The metainfo names this build's version; SOURCE_DATE_EPOCH
# makes its date reproducible.
string(TIMESTAMP CORVANE_RELEASE_DATE "%Y-%m-%d" UTC)
set(corvane_share "${CORVANE_BUNDLE_DIR}/share")
configure_file("${CMAKE_SOURCE_DIR}/packaging/com.marrowbycorvane.portal.metainfo.xml.in"
               "${corvane_share}/metainfo/${CORVANE_APP_IDENTIFIER}.metainfo.xml" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/packaging/corvane-portal.desktop"
               "${corvane_share}/applications/corvane-portal.desktop" COPYONLY)
# Icon files and the hicolor size each is installed at.
set(corvane_icons "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256")
foreach(pair ${corvane_icons})
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 file)
  list(GET parts 1 size)
  configure_file("${CMAKE_SOURCE_DIR}/icons/${file}" "${corvane_share}/icons/hicolor/${size}/apps/corvane-portal.png"
                 COPYONLY)
endforeach()

foreach(f ${CORVANE_BUNDLE_FILES})
  get_filename_component(sub "${f}" DIRECTORY)
  if(f STREQUAL "corvane-portal" OR f MATCHES "\\.so$")
    install(PROGRAMS "${CORVANE_BUNDLE_DIR}/${f}" DESTINATION "${CORVANE_INSTALL_BUNDLE_DIR}/${sub}")
  else()
    install(FILES "${CORVANE_BUNDLE_DIR}/${f}" DESTINATION "${CORVANE_INSTALL_BUNDLE_DIR}/${sub}")
  endif()
endforeach()
install(FILES "${CORVANE_BUNDLE_DIR}/${CORVANE_BUNDLE_MARKER}" DESTINATION "${CORVANE_INSTALL_BUNDLE_DIR}")

# The icons and the metainfo, from the bundle's copies.
foreach(f ${CORVANE_BUNDLE_DESKTOP_FILES})
  if(NOT f MATCHES "\\.desktop$")
    string(REGEX REPLACE "^share/" "" rel "${f}")
    get_filename_component(sub "${rel}" DIRECTORY)
    install(FILES "${CORVANE_BUNDLE_DIR}/${f}" DESTINATION "${CMAKE_INSTALL_DATADIR}/${sub}")
  endif()
endforeach()

# The desktop entry's Exec names the installed executable, wherever --prefix puts it.
install(CODE "
  set(exe \"\${CMAKE_INSTALL_PREFIX}/${CORVANE_INSTALL_BUNDLE_DIR}/corvane-portal\")
  cmake_path(NORMAL_PATH exe)
  if(exe MATCHES \"[\\\"'\\\\\\\\><~|&;$*?#()`%\\t\\n]\")
    message(FATAL_ERROR \"The install path has characters a desktop entry cannot carry plainly: \${exe}\")
  endif()
  if(exe MATCHES \" \")
    set(exe \"\\\"\${exe}\\\"\")
  endif()
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/corvane-portal.desktop\" entry)
  string(REGEX REPLACE \"\\nExec=[^\\n]*\" \"\\nExec=\${exe} %u\" entry \"\${entry}\")
  set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
  file(MAKE_DIRECTORY \"\${dest}\")
  file(WRITE \"\${dest}/corvane-portal.desktop\" \"\${entry}\")
  message(STATUS \"Installing: \${dest}/corvane-portal.desktop\")
")
