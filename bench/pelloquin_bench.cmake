# The image engine's bench host: converts one folder headlessly with given
# settings and prints the time; built natively and for Windows (run under Wine).
add_executable(pelloquin_bench ${CMAKE_CURRENT_LIST_DIR}/pelloquin_bench.cpp)
target_link_libraries(pelloquin_bench pelloquin_engine pelloquin_seams_headless pelloquin_engine)
# The PNG level ladder: sizes and times per level, filtering apart from compression.
add_executable(pelloquin_png_ladder ${CMAKE_CURRENT_LIST_DIR}/pelloquin_png_ladder.cpp)
target_link_libraries(pelloquin_png_ladder pelloquin_engine pelloquin_seams_headless pelloquin_engine)
# The fringe figure of red pictures with alpha, for the transparency bench.
add_executable(pelloquin_fringe ${CMAKE_CURRENT_LIST_DIR}/pelloquin_fringe.cpp)
target_link_libraries(pelloquin_fringe pelloquin_engine pelloquin_seams_headless pelloquin_engine)
# One file of a public image test suite through the engine, checked against
# the suite's expectation (bench/pelloquin_suites.sh runs them all).
add_executable(pelloquin_suite_probe ${CMAKE_CURRENT_LIST_DIR}/pelloquin_suite_probe.cpp)
target_link_libraries(pelloquin_suite_probe pelloquin_test_support pelloquin_engine pelloquin_seams_headless pelloquin_engine)
# Single files through the pipeline into a format of the caller's choosing
# (the lossless reference of a compressed output, GIF from photos).
add_executable(pelloquin_convert ${CMAKE_CURRENT_LIST_DIR}/pelloquin_convert.cpp)
target_link_libraries(pelloquin_convert pelloquin_engine pelloquin_seams_headless pelloquin_engine)
