# The parts of krill_bench as a library, shared by the program and its tests. Included
# from both places; whichever comes first defines it.
if(NOT TARGET krill_bench_lib)
  file(GLOB KRILL_BENCH_LIB_SRCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cc)
  list(REMOVE_ITEM KRILL_BENCH_LIB_SRCS ${CMAKE_CURRENT_LIST_DIR}/main.cc)
  add_library(krill_bench_lib STATIC ${KRILL_BENCH_LIB_SRCS})
  target_compile_options(krill_bench_lib PRIVATE ${KRILL_WARNINGS})
  target_link_libraries(krill_bench_lib PUBLIC krill_static)
endif()
