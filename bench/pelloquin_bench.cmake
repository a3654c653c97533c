# The image engine's bench host: converts one folder headlessly with given
# settings and prints the time; built natively and for Windows (run under Wine).
add_executable(pelloquin_bench ${CMAKE_CURRENT_LIST_DIR}/pelloquin_bench.cpp)
target_link_libraries(pelloquin_bench pelloquin_engine pelloquin_seams_headless pelloquin_engine)
