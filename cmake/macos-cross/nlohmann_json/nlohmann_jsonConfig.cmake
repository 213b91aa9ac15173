# The host's header-only JSON library for the macOS cross build. Its own package file would put
# all of /usr/include on the include path, where glibc's headers would shadow macOS's; only the
# library's own directory is made visible, through a directory that holds nothing else.
find_path(MACTUN_HOST_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include /usr/local/include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT MACTUN_HOST_JSON_INCLUDE)
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "nlohmann/json.hpp not found on the host (nlohmann-json3-dev)")
  return()
endif()
set(mactun_json_stage ${CMAKE_BINARY_DIR}/host-json-include)
file(MAKE_DIRECTORY ${mactun_json_stage})
if(NOT EXISTS ${mactun_json_stage}/nlohmann)
  file(CREATE_LINK ${MACTUN_HOST_JSON_INCLUDE}/nlohmann ${mactun_json_stage}/nlohmann SYMBOLIC)
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${mactun_json_stage})
endif()
