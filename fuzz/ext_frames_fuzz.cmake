# Frames as the extension endpoint and the native host read them from any local
# process, with the page's asks inside.
qv_fuzz(ext_frames_fuzz ${CMAKE_CURRENT_LIST_DIR}/ext_frames_fuzz.cc LIBS tessaryext)
