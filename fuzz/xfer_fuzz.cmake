# Attachment transfers as a hostile page drives them: announces, pieces, seals
# and part requests in any order, against the page decider on a fake core.
qv_fuzz(xfer_fuzz ${CMAKE_CURRENT_LIST_DIR}/xfer_fuzz.cc LIBS tessarybridge)
