# Copies the page's ES modules out of node_modules (MODULES) into DESTINATION,
# with their bare imports ("three", "@photo-sphere-viewer/core") made relative
# paths, so that the browser loads them as they are: no bundler, no import map.
# Each package's licence goes with it.
cmake_minimum_required(VERSION 3.18)
set(psv ${MODULES}/@photo-sphere-viewer)
set(copies
  "three/build/three.module.min.js|three/three.module.min.js"
  "three/build/three.core.min.js|three/three.core.min.js"
  "three/LICENSE|three/LICENSE")
foreach(package core markers-plugin gallery-plugin video-plugin equirectangular-video-adapter)
  list(APPEND copies
    "@photo-sphere-viewer/${package}/index.module.js|${package}/index.module.js"
    "@photo-sphere-viewer/${package}/LICENSE|${package}/LICENSE")
  if(EXISTS ${psv}/${package}/index.css)
    list(APPEND copies "@photo-sphere-viewer/${package}/index.css|${package}/index.css")
  endif()
endforeach()
file(REMOVE_RECURSE ${DESTINATION})
foreach(copy ${copies})
  string(REPLACE "|" ";" pair "${copy}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(NOT EXISTS ${MODULES}/${from})
    message(FATAL_ERROR "${MODULES}/${from} is missing: run npm ci again")
  endif()
  file(READ ${MODULES}/${from} text)
  if(to MATCHES "index\\.module\\.js$")
    string(REPLACE "from \"three\"" "from \"../three/three.module.min.js\"" text "${text}")
    string(REPLACE "from \"@photo-sphere-viewer/core\"" "from \"../core/index.module.js\""
      text "${text}")
    # The source maps are not copied.
    string(REGEX REPLACE "//# sourceMappingURL=[^\n]*" "" text "${text}")
    if(text MATCHES "import[ \t\n]*{[^}]*}[ \t\n]*from[ \t]*\"[^./]")
      message(FATAL_ERROR "${from} imports a module by a bare name this copy does not know")
    endif()
  endif()
  get_filename_component(folder ${DESTINATION}/${to} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  file(WRITE ${DESTINATION}/${to} "${text}")
endforeach()
