# Threads of one host against libpelvanox.so; also the whole of the native-tsan tree.
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
add_executable(so_threads_test ${CMAKE_CURRENT_LIST_DIR}/so_threads_test.cpp)
target_link_libraries(so_threads_test PRIVATE pelvanox pelvanox_admin GTest::gtest_main Threads::Threads)
add_test(NAME so_threads COMMAND so_threads_test)
