# The application bundle: the folder the app runs from, is installed as and is updated as a
# whole. The build lays it out in <build dir>/bundle/ with the marker that names the app, its
# version and the bundle's files. The marker, `cmake --install`, `corvane-portal --install`,
# scripts/make-release and the updater's check of a new bundle all follow this one list.
set(CORVANE_BUNDLE_DIR "${CMAKE_BINARY_DIR}/bundle")
set(CORVANE_BUNDLE_MARKER "corvane-portal.bundle")
# The window backend, which the executable loads from its own folder once it is the running
# instance.
set(CORVANE_BACKEND_MODULE_NAME "corvane-shell-gtk")
set(CORVANE_BACKEND_MODULE_FILE "lib${CORVANE_BACKEND_MODULE_NAME}.so")
set(CORVANE_APP_IDENTIFIER "com.marrowbycorvane.portal")
# The desktop's files travel in the bundle at their paths under an XDG data folder, so that
# `corvane-portal --install` registers whatever release it is run from, an update brings the
# next release's copies, and a release archive needs nothing else.
set(CORVANE_BUNDLE_DESKTOP_FILES
  share/applications/corvane-portal.desktop
  share/icons/hicolor/32x32/apps/corvane-portal.png
  share/icons/hicolor/128x128/apps/corvane-portal.png
  share/icons/hicolor/256x256/apps/corvane-portal.png
  share/metainfo/${CORVANE_APP_IDENTIFIER}.metainfo.xml
)
set(CORVANE_BUNDLE_FILES
  corvane-portal
  ${CORVANE_BACKEND_MODULE_FILE}
  ${CORVANE_BUNDLE_DESKTOP_FILES}
)

function(corvane_write_bundle_marker)
  set(content "# Corvane Portal application bundle: only the files listed here belong to it.\n")
  string(APPEND content "app=${CORVANE_APP_IDENTIFIER}\n")
  string(APPEND content "version=${CORVANE_VERSION}\n")
  string(APPEND content "executable=corvane-portal\n")
  foreach(f ${CORVANE_BUNDLE_FILES})
    string(APPEND content "file=${f}\n")
  endforeach()
  file(GENERATE OUTPUT "${CORVANE_BUNDLE_DIR}/${CORVANE_BUNDLE_MARKER}" CONTENT "${content}")
endfunction()
