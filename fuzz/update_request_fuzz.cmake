# Requests as any local process sends them to the loopback update server, in
# pieces of any size, and their Range headers against packages of any size.
qv_fuzz(update_request_fuzz ${CMAKE_CURRENT_LIST_DIR}/update_request_fuzz.cc
        ${CMAKE_SOURCE_DIR}/cmd/quorvel-browser/updates_request.cc)
