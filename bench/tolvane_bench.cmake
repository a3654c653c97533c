# Tolvane's bench host (native and Windows): the listener without a window.
add_executable(tolvane_bench_host ${CMAKE_CURRENT_LIST_DIR}/tolvane_bench.cpp)
target_link_libraries(tolvane_bench_host tolvane_engine tolvane_display_headless)
