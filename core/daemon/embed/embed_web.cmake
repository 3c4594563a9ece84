# Embeds the built web interface. The asset names carry content hashes and are known only after
# the build, so the file list is taken from the output folder here, at build time, rather than
# at configure time. Called with -DGENERATOR=<embed_files> -DDIST=<folder> -DOUT=<file.cpp>.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
list(FIND files "index.html" index_at)
if(index_at EQUAL -1)
  message(FATAL_ERROR "the web build in ${DIST} has no index.html")
endif()
execute_process(
  COMMAND ${GENERATOR} ${OUT} vandrelle::daemon kEmbeddedStatic --gzip ${DIST} ${files}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "embedding the web interface failed (${result})")
endif()
